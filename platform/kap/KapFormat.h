/// \file
/// KapFormat: fills "%1".."%9" in a pattern with the strings streamed into it, in one pass.
#pragma once

#include <string>
#include <vector>

/// A pattern and its arguments: `std::string text = KapFormat("cannot read %1: %2") << path << reason;`
class KapFormat {
public:
    /// The pattern, with placeholders "%1" to "%9".
    explicit KapFormat(std::string pattern) : m_pattern(std::move(pattern)) {}
    /// Adds the next argument: the first fills "%1".
    KapFormat& operator<<(std::string argument) {
        m_arguments.push_back(std::move(argument));
        return *this;
    }
    /// The filled text. A placeholder without an argument stays as written; arguments are inserted as they are, never
    /// scanned for placeholders themselves.
    operator std::string() const;
    /// The filled text, as the conversion gives it.
    std::string str() const { return *this; }

private:
    std::string m_pattern;
    std::vector<std::string> m_arguments;
};
