/*
 * Expands a pattern from left to right, copying what is no usable placeholder.
 */
#include "kap/KapFormat.h"

KapFormat::operator std::string() const {
    std::string out;
    out.reserve(m_pattern.size() + 64);
    for (std::size_t i = 0; i < m_pattern.size(); ++i) {
        const char c = m_pattern[i];
        if (c == '%' && i + 1 < m_pattern.size() && m_pattern[i + 1] >= '1' && m_pattern[i + 1] <= '9') {
            const std::size_t index = static_cast<std::size_t>(m_pattern[i + 1] - '1');
            // With two arguments "%3" gives index 2 and fails here, so its '%' is copied as text.
            if (index < m_arguments.size()) {
                out += m_arguments[index];
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}
