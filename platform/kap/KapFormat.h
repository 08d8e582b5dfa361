// KapFormat: fills "%1".."%9" in a pattern with the strings streamed into it, in one pass.
#pragma once

#include <string>
#include <vector>

class KapFormat {
public:
    explicit KapFormat(std::string pattern) : m_pattern(std::move(pattern)) {}
    KapFormat& operator<<(std::string argument) {
        m_arguments.push_back(std::move(argument));
        return *this;
    }
    // A placeholder without an argument stays as written; arguments are inserted as they are, never
    // scanned for placeholders themselves.
    operator std::string() const;
    std::string str() const { return *this; }

private:
    std::string m_pattern;
    std::vector<std::string> m_arguments;
};
