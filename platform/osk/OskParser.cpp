/*
 * Turns the text of a type library file into an OskLibrary by recursive descent. The lexer
 * produces tokens on demand with one token of look-ahead, and the parser consumes them from the
 * library statement down to single parameters, checking names, identifiers and ranges on the way.
 * Interfaces are stored in file order, so a base must stand above the interfaces that derive from
 * it, while interface types of parameters are resolved in a last pass when all definitions are
 * known. The first error throws OskParseError, so a caller gets a complete library or none.
 */
#include "osk/OskParser.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

namespace {

enum class TokenKind { Name, Number, String, Punct, End };

// A default token has the kind End, which is what Scan returns untouched when the text is used up.
struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;          // the name, the string's content, the punctuation character
    std::uint64_t number = 0;  // for numbers
    int line = 1;
};

std::string Describe(const Token& token) {
    switch (token.kind) {
        case TokenKind::End: return "end of file";
        case TokenKind::String: return "string \"" + token.text + "\"";
        case TokenKind::Number: return "number " + token.text;
        default: return "'" + token.text + "'";
    }
}

// Changes only ASCII letters, which is enough because the lexer lets no others into names, and the
// result does not depend on the locale.
std::string ToLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// These tests use plain ranges instead of the <cctype> functions, which depend on the locale and
// are undefined for negative char values.
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Splits the text into tokens on demand, with one token of look-ahead.
class Lexer {
public:
    // The text is only viewed, not copied, so it must outlive the lexer.
    Lexer(std::string_view text, std::string file) : m_text(text), m_file(std::move(file)) {}

    [[noreturn]] void Fail(int line, const std::string& message) const { throw OskParseError(m_file, line, message); }

    // The reference points to the single look-ahead slot: Next moves the content out and a later
    // Scan overwrites it. Copy what is needed before consuming the token.
    const Token& Peek() {
        if (!m_peeked) {
            m_next = Scan();
            m_peeked = true;
        }
        return m_next;
    }
    // Peek fills the slot if it is empty, so this works whether or not the token was looked at
    // before.
    Token Next() {
        Peek();
        m_peeked = false;
        return std::move(m_next);
    }

    // The raw text up to the next ')' on the same line, trimmed; for uuid(...), whose digits and letters do
    // not split into ordinary tokens. Only called with no token looked ahead.
    std::string RawUntilCloseParenthesis(int& line) {
        // Blanks and comments before the uuid are skipped, but a comment after it would become
        // part of the raw text. The ')' itself is left for the caller to consume.
        SkipSpaceAndComments();
        // Read after the skipping, so that a uuid on a line below its parenthesis is reported on
        // its own line.
        line = m_line;
        const std::size_t start = m_position;
        while (m_position < m_text.size() && m_text[m_position] != ')' && m_text[m_position] != '\n') ++m_position;
        std::string_view raw = m_text.substr(start, m_position - start);
        while (!raw.empty() && IsSpace(raw.back())) raw.remove_suffix(1);
        return std::string(raw);
    }

private:
    void SkipSpaceAndComments() {
        // Blanks and comments can alternate, so the loop goes on until neither is found.
        for (;;) {
            while (m_position < m_text.size() && IsSpace(m_text[m_position])) {
                if (m_text[m_position] == '\n') ++m_line;
                ++m_position;
            }
            // m_position never passes the end of the text, and substr at exactly the end gives an
            // empty view instead of throwing, so these two tests need no bounds check.
            if (m_text.substr(m_position, 2) == "//") {
                while (m_position < m_text.size() && m_text[m_position] != '\n') ++m_position;
            } else if (m_text.substr(m_position, 2) == "/*") {
                const int startLine = m_line;
                const std::size_t end = m_text.find("*/", m_position + 2);
                if (end == std::string_view::npos) Fail(startLine, "unterminated comment");
                // Line breaks inside the comment are counted too, or every later message would
                // name too low a line.
                m_line += static_cast<int>(std::count(m_text.begin() + static_cast<std::ptrdiff_t>(m_position),
                                                      m_text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
                m_position = end + 2;
            } else {
                return;
            }
        }
    }

    // The first character decides the kind of token. No token contains a line break, so
    // SkipSpaceAndComments is the only place that has to count lines.
    Token Scan() {
        SkipSpaceAndComments();
        Token token;
        token.line = m_line;
        // At the end this gives End again on each call without moving, so the parser can look at
        // it repeatedly.
        if (m_position >= m_text.size()) return token;
        const char c = m_text[m_position];
        const std::size_t start = m_position;
        if (IsNameStart(c)) {
            while (m_position < m_text.size() && (IsNameStart(m_text[m_position]) || IsDigit(m_text[m_position])))
                ++m_position;
            token.kind = TokenKind::Name;
            token.text = m_text.substr(start, m_position - start);
        } else if (IsDigit(c)) {
            ScanNumber(token);
        } else if (c == '"') {
            ScanString(token);
        } else if (std::string_view("[](){},;:*.").find(c) != std::string_view::npos) {
            ++m_position;
            token.kind = TokenKind::Punct;
            token.text = std::string(1, c);
        } else {
            // A char may be negative, and printing it directly would show it widened with leading
            // F digits. As an unsigned byte, the first byte of a UTF-8 accented letter shows as
            // 0xC3. Strings and comments never come here and may hold such bytes.
            const auto byte = static_cast<unsigned char>(c);
            char shown[16];
            if (byte >= 0x20 && byte < 0x7F)
                std::snprintf(shown, sizeof shown, "'%c'", c);
            else
                std::snprintf(shown, sizeof shown, "byte 0x%02X", byte);
            Fail(m_line, std::string("unexpected character ") + shown);
        }
        return token;
    }

    // Reads decimal or 0x digits up to the first character that does not fit, with 0xFFFFFFFF as
    // the largest value. A leading zero does not mean octal: 010 is ten.
    void ScanNumber(Token& token) {
        const std::size_t start = m_position;
        const bool hex = m_text.substr(m_position, 2) == "0x" || m_text.substr(m_position, 2) == "0X";
        if (hex) m_position += 2;
        const std::size_t digits = m_position;
        std::uint64_t value = 0;
        while (m_position < m_text.size() && (hex ? IsHexDigit(m_text[m_position]) : IsDigit(m_text[m_position]))) {
            const char d = m_text[m_position++];
            // Setting bit 0x20 turns an upper-case letter into its lower-case form, so 'B' and 'b'
            // both give 11.
            const unsigned digit =
                IsDigit(d) ? static_cast<unsigned>(d - '0') : static_cast<unsigned>((d | 0x20) - 'a' + 10);
            // For 0x1F the value goes from 1 to 1 * 16 + 15 = 31.
            value = value * (hex ? 16 : 10) + digit;
            // Testing after each digit keeps the value within 32 bits before the next
            // multiplication, so the 64-bit arithmetic cannot wrap however many digits follow.
            if (value > 0xFFFFFFFFu) Fail(m_line, "number too large");
        }
        // Only the hexadecimal form can end up without digits, since Scan comes here on a digit.
        if (m_position == digits) Fail(m_line, "expected hexadecimal digits after 0x");
        token.kind = TokenKind::Number;
        token.number = value;
        token.text = m_text.substr(start, m_position - start);
    }

    void ScanString(Token& token) {
        ++m_position;
        for (;;) {
            // A string must close on the line where it opens, so a forgotten quote is reported
            // there and does not swallow the rest of the file.
            if (m_position >= m_text.size() || m_text[m_position] == '\n') Fail(token.line, "unterminated string");
            const char c = m_text[m_position++];
            if (c == '"') break;
            // A backslash makes the next character literal: \" gives a quote and \n gives the
            // letter n, not a line break.
            if (c == '\\' && m_position < m_text.size() && m_text[m_position] != '\n') {
                token.text += m_text[m_position++];
                continue;
            }
            token.text += c;
        }
        token.kind = TokenKind::String;
    }

    std::string_view m_text;
    std::string m_file;
    std::size_t m_position = 0;
    int m_line = 1;
    Token m_next;
    bool m_peeked = false;
};

// One bracketed attribute with its argument, if it has one.
struct Attribute {
    std::string name;
    int line = 0;
    GUID uuid{};
    std::uint64_t number = 0;  // id, or the major version
    std::uint64_t minor = 0;   // version
    std::string text;          // helpstring
};

enum class Context { Library, Interface, Method, Parameter };

const char* ContextName(Context context) {
    switch (context) {
        case Context::Library: return "a library";
        case Context::Interface: return "an interface";
        case Context::Method: return "a method";
        case Context::Parameter: return "a parameter";
    }
    return "";
}

// One table answers two questions: whether an attribute fits this place, and, when asked for every
// context, whether the name is known at all. Some entries are accepted without reaching the
// result, such as object, nonextensible and a helpstring on a library or interface. A new
// attribute needs an entry here and, if it takes an argument, a branch in ParseAttributeArgument.
bool Allowed(Context context, const std::string& name) {
    static const std::map<std::string, std::set<Context>> allowed = {
        {"uuid", {Context::Library, Context::Interface}},
        {"version", {Context::Library}},
        {"helpstring", {Context::Library, Context::Interface, Context::Method}},
        {"dual", {Context::Interface}},
        {"oleautomation", {Context::Interface}},
        {"object", {Context::Interface}},
        {"nonextensible", {Context::Interface}},
        {"id", {Context::Method}},
        {"propget", {Context::Method}},
        {"in", {Context::Parameter}},
        {"out", {Context::Parameter}},
        {"retval", {Context::Parameter}},
    };
    const auto it = allowed.find(name);
    return it != allowed.end() && it->second.count(context) > 0;
}

using Attributes = std::map<std::string, Attribute>;

// A forward-declared or defined interface name, with where it was first seen.
struct KnownInterface {
    int line = 0;
    bool defined = false;
};

// Grammar rules and checks for one file. The lexer position and the table of known interfaces are
// not reset, so each text needs a parser of its own.
class Parser {
public:
    Parser(std::string_view text, std::string file) : m_lexer(text, std::move(file)) {}

    OskLibrary ParseFile() {
        // Imports are checked for form and dropped; the files they name are not opened.
        while (PeekName("import")) {
            m_lexer.Next();
            ExpectString("a file name after 'import'");
            ExpectPunct(';', "after the import");
        }
        // Kept from before the attributes are consumed, because a missing uuid or version is
        // noticed only after the library's name and is reported where the attributes should start.
        const int attributesLine = m_lexer.Peek().line;
        Attributes attributes = ParseAttributes(Context::Library);
        if (!PeekName("library")) Unexpected("'library'");
        m_lexer.Next();
        OskLibrary library;
        library.name = ExpectName("the library's name");
        const Attribute* uuid = Find(attributes, "uuid");
        const Attribute* version = Find(attributes, "version");
        if (!uuid) m_lexer.Fail(attributesLine, "library '" + library.name + "' needs a uuid attribute");
        if (!version) m_lexer.Fail(attributesLine, "library '" + library.name + "' needs a version attribute");
        library.id = uuid->uuid;
        // The casts lose nothing: ParseAttributeArgument has refused numbers above 65535.
        library.majorVersion = static_cast<WORD>(version->number);
        library.minorVersion = static_cast<WORD>(version->minor);
        // The loop that follows cannot hang on a missing '}': at the end of the file
        // ParseLibraryItem finds no 'interface' and throws.
        ExpectPunct('{', "after the library's name");
        while (!PeekPunct('}')) ParseLibraryItem(library);
        m_lexer.Next();
        if (PeekPunct(';')) m_lexer.Next();
        // One file holds exactly one library, so a second one is an error here.
        if (m_lexer.Peek().kind != TokenKind::End) Unexpected("end of file after the library");
        // Has to wait until here, when every interface of the library has been read.
        ResolveInterfaceTypes(library);
        return library;
    }

private:
    // Describes the token that is still looked ahead, so callers must test by peeking and call
    // this before consuming anything.
    [[noreturn]] void Unexpected(const std::string& expected) {
        const Token& token = m_lexer.Peek();
        m_lexer.Fail(token.line, "expected " + expected + ", found " + Describe(token));
    }

    bool PeekPunct(char c) {
        const Token& token = m_lexer.Peek();
        // Punctuation tokens hold exactly one character, so the index is in range.
        return token.kind == TokenKind::Punct && token.text[0] == c;
    }
    bool PeekName(std::string_view name) {
        const Token& token = m_lexer.Peek();
        return token.kind == TokenKind::Name && token.text == name;
    }
    void ExpectPunct(char c, const std::string& where) {
        if (!PeekPunct(c)) Unexpected(std::string("'") + c + "' " + where);
        m_lexer.Next();
    }
    std::string ExpectName(const std::string& what) {
        if (m_lexer.Peek().kind != TokenKind::Name) Unexpected(what);
        return m_lexer.Next().text;
    }
    std::string ExpectString(const std::string& what) {
        if (m_lexer.Peek().kind != TokenKind::String) Unexpected(what);
        return m_lexer.Next().text;
    }
    std::uint64_t ExpectNumber(const std::string& what) {
        if (m_lexer.Peek().kind != TokenKind::Number) Unexpected(what);
        return m_lexer.Next().number;
    }

    // The pointer leads into the map and is good only as long as `attributes` lives; null means
    // that the attribute was not written.
    static const Attribute* Find(const Attributes& attributes, const std::string& name) {
        const auto it = attributes.find(name);
        return it == attributes.end() ? nullptr : &it->second;
    }

    Attributes ParseAttributes(Context context) {
        Attributes attributes;
        // Attributes are optional at this level: no bracket gives an empty map, and callers
        // complain about what they require. An empty "[]" is an error, because a name must follow
        // the bracket.
        if (!PeekPunct('[')) return attributes;
        m_lexer.Next();
        for (;;) {
            Attribute attribute;
            attribute.line = m_lexer.Peek().line;
            attribute.name = ExpectName("an attribute");
            // Runs before the check of the place, so a name known nowhere is reported as unknown.
            // What gets past it is a known name, and [id(1)] on an interface is then reported as
            // not belonging there.
            ParseAttributeArgument(attribute);
            if (!Allowed(context, attribute.name))
                m_lexer.Fail(attribute.line,
                             "attribute '" + attribute.name + "' does not belong on " + ContextName(context));
            // emplace leaves an existing entry alone and says so in `second`, which reveals the
            // duplicate.
            if (!attributes.emplace(attribute.name, attribute).second)
                m_lexer.Fail(attribute.line, "duplicate attribute '" + attribute.name + "'");
            if (PeekPunct(']')) break;
            ExpectPunct(',', "or ']' between attributes");
        }
        m_lexer.Next();
        return attributes;
    }

    void ParseAttributeArgument(Attribute& attribute) {
        const std::string& name = attribute.name;
        if (name == "uuid") {
            ExpectPunct('(', "after 'uuid'");
            int line = 0;
            // ExpectPunct has just consumed '(' and left nothing looked ahead. A Peek before this
            // call would scan the start of the uuid as an ordinary token and cut it off the raw
            // text.
            const std::string raw = m_lexer.RawUntilCloseParenthesis(line);
            const std::optional<GUID> guid = GuidFromString(raw);
            if (!guid)
                m_lexer.Fail(line, "expected a uuid such as 01234567-89AB-CDEF-0123-456789ABCDEF, found '" + raw + "'");
            attribute.uuid = *guid;
            ExpectPunct(')', "after the uuid");
        } else if (name == "version") {
            ExpectPunct('(', "after 'version'");
            attribute.number = ExpectNumber("a major version number");
            // The lexer splits "1.10" into 1, '.' and 10, so the minor version is ten and not a
            // decimal fraction. Without the dot part it stays 0: version(3) means 3.0.
            if (PeekPunct('.')) {
                m_lexer.Next();
                attribute.minor = ExpectNumber("a minor version number after '.'");
            }
            if (attribute.number > 0xFFFF || attribute.minor > 0xFFFF)
                m_lexer.Fail(attribute.line, "version numbers must be at most 65535");
            ExpectPunct(')', "after the version");
        } else if (name == "id") {
            ExpectPunct('(', "after 'id'");
            attribute.number = ExpectNumber("a dispatch identifier");
            // DISPID is a signed 32-bit type; the limit keeps the later cast from producing a
            // negative identifier.
            if (attribute.number > 0x7FFFFFFF) m_lexer.Fail(attribute.line, "dispatch identifier out of range");
            ExpectPunct(')', "after the dispatch identifier");
        } else if (name == "helpstring") {
            ExpectPunct('(', "after 'helpstring'");
            attribute.text = ExpectString("a string");
            ExpectPunct(')', "after the help string");
        } else if (!Allowed(Context::Library, name) && !Allowed(Context::Interface, name) &&
                   !Allowed(Context::Method, name) && !Allowed(Context::Parameter, name)) {
            // Attributes without an argument, such as dual, match no branch above and read nothing
            // more. If a '(' follows one, ParseAttributes refuses it for want of ',' or ']'.
            m_lexer.Fail(attribute.line, "unknown attribute '" + name + "'");
        }
    }

    // Reads one importlib line, one forward declaration or one interface definition. The first is
    // checked for form and dropped, the second only notes the name, and the third appends to the
    // library.
    void ParseLibraryItem(OskLibrary& library) {
        if (PeekName("importlib")) {
            m_lexer.Next();
            ExpectPunct('(', "after 'importlib'");
            ExpectString("a library file name");
            ExpectPunct(')', "after the library file name");
            ExpectPunct(';', "after importlib");
            return;
        }
        const int attributesLine = m_lexer.Peek().line;
        // Remembered because only an interface without attributes may be a forward declaration;
        // after a bracket a definition has to follow.
        const bool attributed = PeekPunct('[');
        Attributes attributes = ParseAttributes(Context::Interface);
        if (!PeekName("interface")) Unexpected(attributed ? "'interface'" : "'interface', 'importlib' or '}'");
        const int line = m_lexer.Next().line;
        const std::string name = ExpectName("an interface name");
        if (!attributed && PeekPunct(';')) {
            m_lexer.Next();
            // emplace keeps an existing entry, so a forward declaration written after the
            // definition does not mark the interface as undefined again.
            m_known.emplace(name, KnownInterface{line, false});
            return;
        }
        const Attribute* uuid = Find(attributes, "uuid");
        if (!uuid) m_lexer.Fail(attributesLine, "interface '" + name + "' needs a uuid attribute");
        // The definition is filled in place as the last element, so searches for other interfaces
        // below must leave that one out. The reference stays valid because nothing else is
        // appended to the vector before this method returns.
        OskInterface& definition = library.interfaces.emplace_back();
        definition.name = name;
        definition.id = uuid->uuid;
        definition.line = line;
        definition.dual = Find(attributes, "dual") != nullptr;
        definition.oleAutomation = Find(attributes, "oleautomation") != nullptr;
        ExpectPunct(':', "and a base interface after the interface's name");
        const int baseLine = m_lexer.Peek().line;
        const std::string base = ExpectName("a base interface");
        // Counts in 64 bits, so one past the largest dispatch identifier can be held and then
        // refused in ParseMethod.
        std::int64_t nextId = 1;
        if (base == "IUnknown" || base == "IDispatch") {
            definition.dispatchBased = base == "IDispatch";
        } else {
            // An interface of this library defined above: its methods come first, in its slots, and the
            // dispatch identifiers go on after its highest.
            const auto inherited = std::find_if(library.interfaces.begin(), library.interfaces.end() - 1,
                                                [&](const OskInterface& candidate) { return candidate.name == base; });
            // Stopping at the last element, the interface being read, means that none above it
            // matched. It also keeps an interface from naming itself as its base.
            if (inherited == library.interfaces.end() - 1)
                m_lexer.Fail(baseLine, "expected IUnknown, IDispatch or an interface defined above as the base of '" +
                                           name + "', found '" + base + "'");
            definition.dispatchBased = inherited->dispatchBased;
            // The copies keep their slots and identifiers, and the interface's own methods follow
            // them in the table.
            definition.methods = inherited->methods;
            // With inherited identifiers 1, 10 and 4, the first method here without an id gets 11.
            for (const OskMethod& method : definition.methods)
                nextId = std::max<std::int64_t>(nextId, static_cast<std::int64_t>(method.id) + 1);
        }
        // Can be tested only now, since an interface with a base in this library takes
        // dispatchBased from that base.
        if (definition.dual && !definition.dispatchBased)
            m_lexer.Fail(baseLine, "dual interface '" + name + "' must derive from IDispatch");
        // Needs the name, identifier and line filled in above, and comes before the body so that a
        // repeated interface is reported ahead of problems in its methods.
        CheckNewInterface(library, definition);
        ExpectPunct('{', "after the base interface");
        while (!PeekPunct('}')) ParseMethod(definition, nextId);
        m_lexer.Next();
        if (PeekPunct(';')) m_lexer.Next();
    }

    void CheckNewInterface(const OskLibrary& library, const OskInterface& definition) {
        const auto known = m_known.find(definition.name);
        // An entry that is only forward-declared passes; a second definition does not.
        if (known != m_known.end() && known->second.defined)
            m_lexer.Fail(definition.line, "interface '" + definition.name + "' is defined twice (first on line " +
                                              std::to_string(known->second.line) + ")");
        // The bound leaves out the last element, which is `definition` itself and would always
        // match.
        for (std::size_t i = 0; i + 1 < library.interfaces.size(); ++i)
            if (library.interfaces[i].id == definition.id)
                m_lexer.Fail(definition.line, "interface '" + definition.name + "' has the uuid of '" +
                                                  library.interfaces[i].name + "'");
        // Overwrites a forward declaration's line, so a later message about a second definition
        // points to the first definition.
        m_known[definition.name] = KnownInterface{definition.line, true};
    }

    // Reads one method and appends it to `owner`. `nextId` carries the running dispatch identifier
    // from one method to the next.
    void ParseMethod(OskInterface& owner, std::int64_t& nextId) {
        Attributes attributes = ParseAttributes(Context::Method);
        const int line = m_lexer.Peek().line;
        if (!PeekName("HRESULT")) Unexpected("'HRESULT' (the return type of every method) or '}'");
        m_lexer.Next();
        OskMethod method;
        method.line = line;
        method.name = ExpectName("a method name");
        if (const Attribute* help = Find(attributes, "helpstring")) method.helpString = help->text;
        method.propertyGet = Find(attributes, "propget") != nullptr;
        // An explicit id also restarts the count: after [id(10)], the next method without an id
        // gets 11.
        if (const Attribute* id = Find(attributes, "id")) nextId = static_cast<std::int64_t>(id->number);
        if (nextId > 0x7FFFFFFF) m_lexer.Fail(line, "dispatch identifier out of range");
        method.id = static_cast<DISPID>(nextId++);
        // The size counts inherited methods and those already read. The third method of an
        // interface derived straight from IDispatch gets 7 + 2 = 9, from IUnknown 3 + 2 = 5.
        method.slot = (owner.dispatchBased ? 7u : 3u) + static_cast<unsigned>(owner.methods.size());
        // The inherited methods are in this list as well, so a derived interface cannot declare a
        // name or identifier of its base again.
        for (const OskMethod& other : owner.methods) {
            if (ToLower(other.name) == ToLower(method.name))
                m_lexer.Fail(line, "method '" + method.name + "' is declared twice (names ignore case)");
            if (other.id == method.id)
                m_lexer.Fail(line, "method '" + method.name + "' has the dispatch identifier of '" + other.name + "'");
        }
        ExpectPunct('(', "after the method's name");
        // "(void)" means the same as "()". Since ')' must follow, void is not accepted as a
        // parameter type.
        if (PeekName("void")) {
            m_lexer.Next();
        } else if (!PeekPunct(')')) {
            // A comma must be followed by another parameter, so a trailing one is an error.
            for (;;) {
                ParseParameter(method);
                if (PeekPunct(')')) break;
                ExpectPunct(',', "or ')' after a parameter");
            }
        }
        ExpectPunct(')', "after the parameters");
        // Looking at the last parameter is enough, because ParseParameter refuses anything after a
        // [retval].
        if (method.propertyGet && (method.parameters.empty() || !method.parameters.back().retval))
            m_lexer.Fail(line, "property '" + method.name + "' needs an [out, retval] parameter last");
        ExpectPunct(';', "after the method");
        // Appended only when complete, so the slot and duplicate checks above see earlier methods
        // alone.
        owner.methods.push_back(std::move(method));
    }

    // Reads one parameter and checks it against those before it. Types and directions are tied
    // together: long* must be [out], and every other type must not be.
    void ParseParameter(OskMethod& method) {
        Attributes attributes = ParseAttributes(Context::Parameter);
        OskParameter parameter;
        parameter.line = m_lexer.Peek().line;
        const std::string type = ExpectName("a parameter type");
        const bool pointer = PeekPunct('*');
        if (pointer) m_lexer.Next();
        if (PeekPunct('*')) m_lexer.Fail(parameter.line, "unsupported parameter type '" + type + "**'");
        if (type == "long") {
            parameter.type = pointer ? OskType::LongPointer : OskType::Long;
        } else if ((type == "double" || type == "BSTR") && !pointer) {
            parameter.type = type == "double" ? OskType::Double : OskType::Bstr;
        } else if (pointer && type != "double" && type != "BSTR") {
            // Any other name with one '*' is taken for an interface here. A mistake such as int*
            // is therefore reported by ResolveInterfaceTypes, as an unknown interface type.
            parameter.type = OskType::Interface;
            parameter.interfaceName = type;
        } else {
            m_lexer.Fail(parameter.line, "unsupported parameter type '" + type + (pointer ? "*" : "") +
                                             "' (expected long, double, BSTR, long* or an interface pointer)");
        }
        parameter.name = ExpectName("a parameter name");
        parameter.out = Find(attributes, "out") != nullptr;
        // A parameter with neither direction counts as [in]; with [in, out] both flags are set.
        parameter.in = Find(attributes, "in") != nullptr || !parameter.out;
        parameter.retval = Find(attributes, "retval") != nullptr;
        const std::string what = "parameter '" + parameter.name + "' of '" + method.name + "'";
        if (parameter.retval && !parameter.out) m_lexer.Fail(parameter.line, what + ": [retval] needs [out]");
        if (parameter.out && parameter.type != OskType::LongPointer)
            m_lexer.Fail(parameter.line, what + ": only long* can be [out]");
        if (!parameter.out && parameter.type == OskType::LongPointer)
            m_lexer.Fail(parameter.line, what + ": a long* parameter must be [out]");
        for (const OskParameter& other : method.parameters) {
            // Finding a [retval] among the earlier parameters means that this one comes after it,
            // which is how the rule that it stands last is kept.
            if (other.retval) m_lexer.Fail(parameter.line, what + ": the [retval] parameter must be the last one");
            if (ToLower(other.name) == ToLower(parameter.name))
                m_lexer.Fail(parameter.line, what + " is declared twice (names ignore case)");
        }
        method.parameters.push_back(std::move(parameter));
    }

    // Interface parameters may name interfaces defined further down; their identifiers are filled in here.
    void ResolveInterfaceTypes(OskLibrary& library) {
        // Derived interfaces hold their own copies of inherited methods, made before any
        // identifier was filled in, so the loops visit those copies too.
        for (OskInterface& definition : library.interfaces)
            for (OskMethod& method : definition.methods)
                for (OskParameter& parameter : method.parameters) {
                    if (parameter.type != OskType::Interface) continue;
                    if (parameter.interfaceName == "IUnknown") {
                        parameter.interfaceId = IID_IUnknown;
                        continue;
                    }
                    if (parameter.interfaceName == "IDispatch") {
                        parameter.interfaceId = IID_IDispatch;
                        continue;
                    }
                    // At most one interface can match, since CheckNewInterface refuses a second
                    // definition of a name.
                    const auto found = std::find_if(
                        library.interfaces.begin(), library.interfaces.end(),
                        [&](const OskInterface& candidate) { return candidate.name == parameter.interfaceName; });
                    if (found == library.interfaces.end()) {
                        // Separates a name that was only forward-declared from one that appears
                        // nowhere, often a misspelling.
                        const bool declared = m_known.count(parameter.interfaceName) > 0;
                        m_lexer.Fail(parameter.line,
                                     declared
                                         ? "interface '" + parameter.interfaceName + "' is declared but never defined"
                                         : "unknown interface type '" + parameter.interfaceName + "'");
                    }
                    parameter.interfaceId = found->id;
                }
    }

    Lexer m_lexer;
    std::map<std::string, KnownInterface> m_known;
};

}  // namespace

// The base class is initialised before the members, so the message is built from `file` before the
// string is moved into m_file.
OskParseError::OskParseError(std::string file, int line, const std::string& message)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + message),
      m_file(std::move(file)),
      m_line(line),
      m_message(message) {}

OskLibrary OskParseTypeLibrary(std::string_view text, std::string_view fileName) {
    // The temporary parser lives until the call is done. The result owns its strings, so the text
    // need not be kept afterwards.
    return Parser(text, std::string(fileName)).ParseFile();
}
