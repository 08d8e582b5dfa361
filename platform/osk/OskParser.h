// The parser of type library files: the part of the interface definition language that our components use.
//
//   file       := { 'import' STRING ';' } attributes 'library' NAME '{' { item } '}' [';']
//   item       := 'importlib' '(' STRING ')' ';'                 (ignored: the base interfaces are built in)
//               | 'interface' NAME ';'                            (forward declaration)
//               | attributes 'interface' NAME ':' BASE '{' { method } '}' [';']
//   method     := [attributes] 'HRESULT' NAME '(' [ 'void' | param { ',' param } ] ')' ';'
//   param      := [attributes] type NAME
//   type       := 'long' | 'double' | 'BSTR' | 'long' '*' | INTERFACE '*'
//   attributes := '[' attribute { ',' attribute } ']'
//
// BASE is IUnknown or IDispatch. Library attributes: uuid, version (both required), helpstring. Interface
// attributes: uuid (required), dual, oleautomation, object, nonextensible, helpstring. Method attributes:
// id(n), helpstring; a method without id gets the previous method's id plus one (the first gets 1). Parameter
// attributes: in, out, retval; a parameter without direction is [in]. Comments: // and /* */.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "osk/OskDescription.h"

// A file that does not follow the grammar, or that describes something inconsistent. what() reads
// "<file>:<line>: <what was expected or is wrong>".
class OskParseError : public std::runtime_error {
public:
    OskParseError(std::string file, int line, const std::string& message);
    const std::string& File() const noexcept { return m_file; }
    int Line() const noexcept { return m_line; }
    const std::string& Message() const noexcept { return m_message; }

private:
    std::string m_file;
    int m_line;
    std::string m_message;
};

// Parses a whole file's text; `fileName` only names it in messages. Throws OskParseError.
OskLibrary OskParseTypeLibrary(std::string_view text, std::string_view fileName);
