// Member declarations as the host language writes them:
// "Read(count as Integer) as String", "Listen as Boolean", "Close".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::host {

struct Param {
    std::string name;
    std::string type;
};

struct Declaration {
    std::string name;
    std::vector<Param> params;
    std::string returnType;  // empty when the member returns nothing
};

// Null when the text is not a declaration.
std::optional<Declaration> ParseDeclaration(std::string_view text);

// The parameter types in parentheses: "(Integer, String)".
std::string SignatureOf(const Declaration& declaration);

// Every type the declaration names, parameters first, then the result; each
// once, spelled as written.
std::vector<std::string> TypesNamed(const Declaration& declaration);

}  // namespace tavrel::host
