/*
 * Parses one member declaration by recursive descent and derives type lists from the result.
 * ParseDeclaration drives a Scanner through the name, an optional parameter list and an optional
 * result type, then insists that nothing is left over. Each Scanner step skips leading white space
 * itself, so the parse functions never deal with it. A failure at any level ends the whole parse
 * with an empty optional.
 */
#include "Declaration.h"

#include <cctype>

namespace tavrel::host {
namespace {

// A small cursor over the declaration text.
class Scanner {
public:
    // Only a view is kept, so the text must outlive the Scanner.
    explicit Scanner(std::string_view text) : text_(text) {}

    void SkipSpace() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    bool AtEnd() {
        SkipSpace();
        return pos_ == text_.size();
    }
    bool Take(char c) {
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    std::string Identifier() {
        SkipSpace();
        size_t start = pos_;
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
            ++pos_;
        // A word that begins with a digit is no identifier. The position goes back to the word's
        // start, and the empty result signals failure.
        if (start == pos_ || std::isdigit(static_cast<unsigned char>(text_[start]))) {
            pos_ = start;
            return {};
        }
        return std::string(text_.substr(start, pos_ - start));
    }
    // The keyword "as", in any case, as a whole word.
    bool TakeAs() {
        // Remembered so that any other word can be given back: the caller then still sees it as
        // unread text.
        size_t saved = pos_;
        std::string word = Identifier();
        if (word.size() == 2 && std::tolower(static_cast<unsigned char>(word[0])) == 'a' &&
            std::tolower(static_cast<unsigned char>(word[1])) == 's')
            return true;
        pos_ = saved;
        return false;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

std::optional<Param> ParseParam(Scanner& s) {
    Param param;
    param.name = s.Identifier();
    if (param.name.empty() || !s.TakeAs()) return std::nullopt;
    param.type = s.Identifier();
    if (param.type.empty()) return std::nullopt;
    return param;
}

bool ParseParams(Scanner& s, std::vector<Param>& params) {
    // Handles "()", which the loop below would refuse because it expects a parameter first.
    if (s.Take(')')) return true;
    do {
        auto param = ParseParam(s);
        if (!param) return false;
        // A comma promises another parameter, so "(a as Integer,)" fails when ParseParam meets the
        // closing parenthesis.
        params.push_back(std::move(*param));
    } while (s.Take(','));
    return s.Take(')');
}

}  // namespace

std::optional<Declaration> ParseDeclaration(std::string_view text) {
    Scanner s(text);
    Declaration d;
    d.name = s.Identifier();
    if (d.name.empty()) return std::nullopt;
    if (s.Take('(') && !ParseParams(s, d.params)) return std::nullopt;
    if (s.TakeAs()) {
        d.returnType = s.Identifier();
        if (d.returnType.empty()) return std::nullopt;
    }
    // Catches trailing text: in "Close now", TakeAs gives "now" back and the declaration is
    // refused here.
    if (!s.AtEnd()) return std::nullopt;
    return d;
}

std::string SignatureOf(const Declaration& declaration) {
    std::string out = "(";
    for (size_t i = 0; i < declaration.params.size(); ++i) {
        if (i) out += ", ";
        out += declaration.params[i].type;
    }
    return out + ")";
}

std::vector<std::string> TypesNamed(const Declaration& declaration) {
    std::vector<std::string> types;
    auto add = [&types](const std::string& type) {
        if (type.empty()) return;
        // The comparison is case-sensitive, so "Integer" and "integer" both stay in the list.
        for (const std::string& seen : types)
            if (seen == type) return;
        types.push_back(type);
    };
    for (const Param& param : declaration.params) add(param.type);
    add(declaration.returnType);
    return types;
}

}  // namespace tavrel::host
