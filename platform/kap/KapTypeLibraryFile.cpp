/*
 * Looks through the .idl files of a folder for the one whose library statement has a given
 * identifier. The folder search reads a candidate whole and hands it to a small scanner, which
 * steps over comments and strings, remembers a bracketed attribute list and drops it at the next
 * token unless that token opens the library statement. The remembered list is then split into
 * names and arguments, from which uuid and version are parsed. Until then the pieces are views
 * into the text, so the text must outlive the scan; the returned statement owns its name.
 */
#include "kap/KapTypeLibraryFile.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool IsIdentifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentifierPart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Walks a text the way the definition language reads it: comments and string literals are skipped whole.
class Scanner {
public:
    explicit Scanner(std::string_view text) : m_text(text) {}

    bool AtEnd() {
        SkipBlanksAndComments();
        return m_pos >= m_text.size();
    }
    // Call this only after AtEnd has returned false, since the position is not checked here.
    char Peek() const { return m_text[m_pos]; }
    std::size_t Position() const { return m_pos; }

    std::string_view Identifier() {
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && IsIdentifierPart(m_text[m_pos])) ++m_pos;
        return m_text.substr(start, m_pos - start);
    }

    // From an opening '[', past its matching ']'; the text between, or nullopt when it never closes.
    std::optional<std::string_view> Bracketed() {
        const std::size_t start = ++m_pos;
        int depth = 1;
        // AtEnd moves past comments on each round, so a ']' inside one does not close the list.
        while (!AtEnd()) {
            const char c = m_text[m_pos];
            if (c == '"') {
                SkipString();
                continue;
            }
            ++m_pos;
            if (c == '[') ++depth;
            if (c == ']' && --depth == 0) return m_text.substr(start, m_pos - 1 - start);
        }
        return std::nullopt;
    }

    void SkipString() {
        for (++m_pos; m_pos < m_text.size() && m_text[m_pos] != '"'; ++m_pos)
            if (m_text[m_pos] == '\\') ++m_pos;
        // After an unterminated string the position lies beyond the text, so the end tests use >=
        // or < and not equality.
        ++m_pos;
    }
    void Advance() { ++m_pos; }

private:
    void SkipBlanksAndComments() {
        while (m_pos < m_text.size()) {
            if (std::isspace(static_cast<unsigned char>(m_text[m_pos]))) {
                ++m_pos;
            } else if (m_text.substr(m_pos, 2) == "//") {
                // Without a further line break find gives npos, which min turns into the end of
                // the text.
                m_pos = std::min(m_text.find('\n', m_pos), m_text.size());
            } else if (m_text.substr(m_pos, 2) == "/*") {
                const std::size_t end = m_text.find("*/", m_pos + 2);
                m_pos = end == std::string_view::npos ? m_text.size() : end + 2;
            } else {
                return;
            }
        }
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

// The attributes of a bracketed list by name, each with the text inside its parentheses.
std::vector<std::pair<std::string_view, std::string_view>> SplitAttributes(std::string_view list) {
    std::vector<std::pair<std::string_view, std::string_view>> attributes;
    std::size_t start = 0;
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        // A comma supplied after the last character closes the last attribute, which has none of
        // its own.
        const char c = i < list.size() ? list[i] : ',';
        if (inString) {
            if (c == '\\') ++i;
            if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        if (c == '(') ++depth;
        if (c == ')') --depth;
        // A comma inside parentheses or a string does not separate, so helpstring("a, b") stays
        // one attribute.
        if (c != ',' || depth != 0) continue;
        const std::string_view attribute = Trim(list.substr(start, i - start));
        start = i + 1;
        const std::size_t open = attribute.find('(');
        const std::string_view name = Trim(attribute.substr(0, open));
        std::string_view argument;
        // For "version(1.2)", 12 characters with the '(' at 7, this takes 3 characters from
        // position 8, giving "1.2". Testing `open` first also keeps back() from being called on an
        // empty attribute.
        if (open != std::string_view::npos && attribute.back() == ')')
            argument = Trim(attribute.substr(open + 1, attribute.size() - open - 2));
        attributes.emplace_back(name, argument);
    }
    return attributes;
}

// A lone "2" means 2.0, while "1." and "1.2.3" fail, because each part must be one number, read to
// its end, that fits a WORD.
bool ParseVersion(std::string_view text, WORD& major, WORD& minor) {
    const std::size_t dot = text.find('.');
    const std::string_view majorText = text.substr(0, dot);
    const std::string_view minorText = dot == std::string_view::npos ? "0" : text.substr(dot + 1);
    const auto parse = [](std::string_view digits, WORD& value) {
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return error == std::errc() && end == digits.data() + digits.size() && !digits.empty();
    };
    return parse(majorText, major) && parse(minorText, minor);
}

std::optional<KapTypeLibraryStatement> StatementFrom(std::string_view attributes, std::string_view name) {
    KapTypeLibraryStatement statement{std::string(name), GUID_NULL, 1, 0};
    bool haveId = false;
    for (const auto& [attribute, argument] : SplitAttributes(attributes)) {
        if (attribute == "uuid") {
            const auto id = GuidFromString(argument);
            if (!id) return std::nullopt;
            statement.LibraryId = *id;
            haveId = true;
        } else if (attribute == "version" && !ParseVersion(argument, statement.MajorVersion, statement.MinorVersion)) {
            return std::nullopt;
        }
    }
    if (!haveId) return std::nullopt;
    return statement;
}

}  // namespace

std::optional<KapTypeLibraryStatement> ReadTypeLibraryStatement(std::string_view text) {
    Scanner scanner(text);
    std::optional<std::string_view> attributes;  // the list just before the current token, if any
    while (!scanner.AtEnd()) {
        const char c = scanner.Peek();
        if (c == '[') {
            attributes = scanner.Bracketed();
            if (!attributes) return std::nullopt;
            continue;
        }
        if (IsIdentifierStart(c)) {
            const std::string_view word = scanner.Identifier();
            // AtEnd must run before Peek: it skips blanks and comments up to the name and makes
            // sure that a character is left to look at.
            if (word == "library" && attributes && !scanner.AtEnd() && IsIdentifierStart(scanner.Peek()))
                return StatementFrom(*attributes, scanner.Identifier());
        } else if (c == '"') {
            scanner.SkipString();
        } else {
            scanner.Advance();
        }
        // Any token other than a list uses the attributes up: in "[a] interface I; library L" the
        // list is gone before `library` is reached.
        attributes.reset();
    }
    return std::nullopt;
}

std::optional<KapTypeLibraryFile> FindTypeLibraryFile(const fs::path& folder, REFGUID libraryId) {
    std::error_code error;
    std::vector<fs::path> candidates;
    // With an error code a missing folder gives no candidates instead of an exception, and a
    // failure to advance ends the loop with those found so far.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        if (entry->path().extension() == ".idl" && entry->is_regular_file(error)) candidates.push_back(entry->path());
    // Directory order is unspecified; sorting makes the choice repeatable when several files carry
    // the identifier.
    std::sort(candidates.begin(), candidates.end());
    for (const fs::path& candidate : candidates) {
        std::ifstream in(candidate, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // A file that could not be opened leaves the text empty, so it yields no statement and the
        // search goes on.
        const auto statement = ReadTypeLibraryStatement(text.str());
        if (statement && statement->LibraryId == libraryId)
            return KapTypeLibraryFile{fs::absolute(candidate, error), *statement};
    }
    return std::nullopt;
}
