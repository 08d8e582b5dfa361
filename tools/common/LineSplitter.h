// LineSplitter: splits a stream of bytes, block by block, into lines without their line feed. A line longer
// than the limit is refused as soon as it passes it: its bytes are dropped up to its line feed, so memory stays
// bounded by the limit whatever the input, and the caller hears its line number once. The host splits its
// standard input with it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lxtext {

class LineSplitter {
public:
    // Readers of the message files take lines of at most 1 MiB; a longer one could never arrive.
    static constexpr std::size_t kMaxLineBytes = 1 << 20;

    explicit LineSplitter(std::size_t maxLineBytes = kMaxLineBytes) : m_max(maxLineBytes) {}

    // Takes the next block; calls onLine(line, number) for each complete line and onTooLong(number) once for
    // each line over the limit. Lines are numbered from 1. While onLine runs, Consumed() counts the bytes up to
    // and including that line's line feed.
    template <class OnLine, class OnTooLong>
    void Feed(std::string_view block, OnLine&& onLine, OnTooLong&& onTooLong) {
        while (!block.empty()) {
            const std::size_t lf = block.find('\n');
            const std::string_view piece = block.substr(0, lf);
            if (!m_refused) {
                if (m_pending.size() + piece.size() > m_max) {
                    m_refused = true;
                    m_pending.clear();
                    m_pending.shrink_to_fit();
                    onTooLong(m_number + 1);
                } else {
                    m_pending += piece;
                }
            }
            if (lf == std::string_view::npos) {
                m_fed += block.size();
                return;
            }
            m_fed += lf + 1;
            m_consumed = m_fed;
            ++m_number;
            if (!m_refused) onLine(std::string_view(m_pending), m_number);
            m_pending.clear();
            m_refused = false;
            block.remove_prefix(lf + 1);
        }
    }

    // The input has ended: a last line without its line feed counts as a line.
    template <class OnLine>
    void Finish(OnLine&& onLine) {
        if (!m_pending.empty()) onLine(std::string_view(m_pending), ++m_number);
        m_pending.clear();
        m_refused = false;
    }

    // Bytes fed up to and including the last line feed.
    std::size_t Consumed() const { return m_consumed; }

private:
    std::size_t m_max;
    std::string m_pending;
    bool m_refused = false;
    long long m_number = 0;
    std::size_t m_fed = 0;
    std::size_t m_consumed = 0;
};

}  // namespace lxtext
