// The filter parser: tokens, then a recursive descent that emits the steps in
// postfix order (grammar in hvrunx/expressions.h).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "expression_program.h"

namespace hvrunx::expr {
namespace {

// Deeper nesting of parentheses, NOT and signs is refused rather than risk
// the C stack of the program that evaluates the filter.
constexpr int kMaxNesting = 100;
// Longer texts are refused, so that every position fits its 32 bits with room.
constexpr size_t kMaxText = 1u << 20;
// An unexpected token is shown with at most this many bytes of its text.
constexpr size_t kShownToken = 30;

enum class Tok : uint8_t {
    End,
    Number,
    Text,
    Name,
    And,
    Or,
    Not,
    Open,
    Close,
    Plus,
    Minus,
    Star,
    Slash,
    Equal,
    NotEqual,
    Less,
    LessEqual,
    Greater,
    GreaterEqual,
};

// The End token keeps length 0 and a position one past the last byte of the text.
struct Token {
    Tok kind = Tok::End;
    uint32_t position = 0;  // 1-based
    size_t length = 0;      // bytes of the text it spans
    std::string value;      // a name, or a string's content
    Literal number{};
};

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The keyword must be given in upper case, because only the word's ASCII letters are folded: "and"
// and "And" both match "AND".
bool SameWord(const std::string& word, const char* keyword) {
    if (word.size() != std::strlen(keyword)) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != keyword[i]) return false;
    }
    return true;
}

// Cuts the text into tokens on demand, one per call of Next. It keeps only a pointer to the text,
// so the text must stay in place while the parse runs.
class Lexer {
public:
    explicit Lexer(const char* text) : text_(text), size_(std::strlen(text)) {
        if (size_ > kMaxText)
            throw Failure{1, "the filter is longer than " + std::to_string(kMaxText) + " bytes"};
    }

    size_t Size() const { return size_; }

    // The text a token spans, cut for a message.
    std::string Shown(const Token& token) const {
        // Token positions count from 1, hence the step back to reach the token's first byte.
        std::string shown(text_ + token.position - 1, token.length);
        if (shown.size() > kShownToken) shown = shown.substr(0, kShownToken) + "...";
        return shown;
    }

    Token Next() {
        while (at_ < size_ && IsBlank(text_[at_])) ++at_;
        Token token;
        token.position = static_cast<uint32_t>(at_ + 1);
        const size_t start = at_;
        if (at_ == size_) return token;
        const char c = text_[at_];
        // A point starts a number only when a digit follows, so ".5" is a number while a lone "."
        // goes to Symbol and fails. A sign is never part of the number; the parser handles it as
        // an operator of its own.
        if (IsDigit(c) || (c == '.' && at_ + 1 < size_ && IsDigit(text_[at_ + 1]))) {
            ReadNumber(token);
        } else if (IsLetter(c) || c == '_') {
            while (at_ < size_ &&
                   (IsLetter(text_[at_]) || IsDigit(text_[at_]) || text_[at_] == '_' || text_[at_] == ':'))
                ++at_;
            token.value.assign(text_ + start, at_ - start);
            // The whole word is read before it is compared, so "ORDER" is a name and not OR
            // followed by "DER".
            token.kind = SameWord(token.value, "AND")   ? Tok::And
                         : SameWord(token.value, "OR")  ? Tok::Or
                         : SameWord(token.value, "NOT") ? Tok::Not
                                                        : Tok::Name;
        } else if (c == '\'' || c == '"') {
            ReadString(token, c);
        } else {
            token.kind = Symbol(c);
        }
        // This works for each kind of token because every branch above leaves at_ just after the
        // last byte it used.
        token.length = at_ - start;
        return token;
    }

private:
    Tok Symbol(char c) {
        const char next = at_ + 1 < size_ ? text_[at_ + 1] : '\0';
        ++at_;
        switch (c) {
            case '(':
                return Tok::Open;
            case ')':
                return Tok::Close;
            case '+':
                return Tok::Plus;
            case '-':
                return Tok::Minus;
            case '*':
                return Tok::Star;
            case '/':
                return Tok::Slash;
            case '=':
                return Tok::Equal;
            case '<':
                // The second character must follow directly: "<=" is one token, but "< =" is Less
                // and then Equal, which the parser refuses.
                if (next == '=' || next == '>') ++at_;
                return next == '=' ? Tok::LessEqual : next == '>' ? Tok::NotEqual : Tok::Less;
            case '>':
                if (next == '=') ++at_;
                return next == '=' ? Tok::GreaterEqual : Tok::Greater;
            default:
                break;
        }
        const unsigned byte = static_cast<unsigned char>(c);
        std::string shown =
            byte >= 0x20 && byte < 0x7F ? std::string("'") + c + "'" : "byte " + std::to_string(byte);
        // at_ has already moved past the character, so as a number it equals the character's
        // position counted from 1.
        throw Failure{static_cast<uint32_t>(at_), "unexpected " + shown};
    }

    // Digits are gathered into an exact mantissa and a power of ten; digits
    // beyond the nineteenth change only the power (whole part) or nothing
    // (fraction), which is far below what any comparison can see.
    void ReadNumber(Token& token) {
        // Nineteen significant digits are at most 9999999999999999999, which still fits 64
        // unsigned bits, so the mantissa cannot overflow. For example, "12.50" gives mantissa 1250
        // and exponent -2, hence 12.5.
        uint64_t mantissa = 0;
        int significant = 0;
        long exponent = 0;
        bool fraction = false;
        bool dot = false;
        for (; at_ < size_; ++at_) {
            const char c = text_[at_];
            if (c == '.' && !dot) {
                dot = true;
                fraction = true;
                continue;
            }
            if (!IsDigit(c)) break;
            // Leading zeros do not use up significant digits, but those after the point still
            // shift the power: "0.05" gives mantissa 5 and exponent -2.
            if (mantissa == 0 && c == '0') {
                if (fraction) --exponent;
            } else if (significant < 19) {
                mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
                ++significant;
                if (fraction) --exponent;
            } else if (!fraction) {
                ++exponent;
            }
        }
        token.kind = Tok::Number;
        Literal& literal = token.number;
        // A twentieth digit or more makes the number too large for 64 bits.
        literal.integer = exponent == 0 && mantissa <= static_cast<uint64_t>(INT64_MAX);
        if (literal.integer) {
            // The largest literal kept as an integer is 9223372036854775807. One more takes the
            // path below with exponent 0 and scale 1, and a number with digits after its point,
            // such as "1.0", goes there too.
            literal.whole = static_cast<int64_t>(mantissa);
            literal.number = static_cast<long double>(literal.whole);
            return;
        }
        const long double scale =
            std::pow(10.0L, static_cast<long double>(exponent < 0 ? -exponent : exponent));
        // A negative exponent divides by the positive power instead of multiplying by a negative
        // one, since 0.01 has no exact binary form while 100 has.
        literal.number = exponent < 0 ? static_cast<long double>(mantissa) / scale
                                      : static_cast<long double>(mantissa) * scale;
        if (!std::isfinite(literal.number)) throw Failure{token.position, "the number is too large"};
    }

    // A doubled delimiter inside the string stands for one.
    void ReadString(Token& token, char quote) {
        ++at_;
        for (;;) {
            // The failure points at the opening quote, because the place where the text runs out
            // would not show which string was left open.
            if (at_ == size_) throw Failure{token.position, "the string is not closed"};
            const char c = text_[at_++];
            if (c == quote) {
                // Only the delimiter that opened the string is special: 'it''s' yields it's, and a
                // double quote inside single quotes is an ordinary character.
                if (at_ < size_ && text_[at_] == quote) {
                    token.value.push_back(quote);
                    ++at_;
                    continue;
                }
                break;
            }
            token.value.push_back(c);
        }
        token.kind = Tok::Text;
    }

    const char* text_;
    size_t size_;
    size_t at_ = 0;
};

// The levels of the grammar, loosest first.
enum Level : int { kOr, kAnd, kNot, kComparison, kSum, kProduct, kUnary };

struct BinaryOperator {
    Tok token;
    Op op;
    Level level;
};

// Each token stands at one level only. kNot and kUnary have no rows because their operators are
// prefixes with parse methods of their own.
constexpr BinaryOperator kBinaryOperators[] = {
    {Tok::Or, Op::Or, kOr},
    {Tok::And, Op::And, kAnd},
    {Tok::Equal, Op::Equal, kComparison},
    {Tok::NotEqual, Op::NotEqual, kComparison},
    {Tok::Less, Op::Less, kComparison},
    {Tok::LessEqual, Op::LessEqual, kComparison},
    {Tok::Greater, Op::Greater, kComparison},
    {Tok::GreaterEqual, Op::GreaterEqual, kComparison},
    {Tok::Plus, Op::Add, kSum},
    {Tok::Minus, Op::Subtract, kSum},
    {Tok::Star, Op::Multiply, kProduct},
    {Tok::Slash, Op::Divide, kProduct},
};

// The operator that the token is at that level, if it is one.
bool BinaryAt(Level level, Tok token, Op* op) {
    for (const BinaryOperator& binary : kBinaryOperators) {
        if (binary.level != level || binary.token != token) continue;
        *op = binary.op;
        // op is written only on a match; after a false return it holds nothing the caller may use.
        return true;
    }
    return false;
}

// Recursive descent with one token of lookahead: token_ is the first token not yet consumed, and
// each parse method returns with it just after the part it recognized. Steps are emitted once
// their operands have been, which gives the postfix order.
class Parser {
public:
    explicit Parser(const char* text) : lexer_(text) { Advance(); }

    // Runs once per Parser, since the finished program is moved out. Expression stops at the first
    // token it cannot use, so whatever remains, such as the second name in "a b", must be refused
    // here.
    Program Run() {
        if (token_.kind == Tok::End) throw Failure{1, "the filter is empty"};
        Expression(kOr);
        if (token_.kind == Tok::Close) throw Failure{token_.position, "')' has no matching '('"};
        if (token_.kind != Tok::End) Unexpected();
        return std::move(program_);
    }

private:
    void Advance() { token_ = lexer_.Next(); }

    [[noreturn]] void Unexpected() {
        // An end of text has no token to show, so the position is one past the last byte, as for
        // "a =", which fails at 4.
        if (token_.kind == Tok::End)
            throw Failure{static_cast<uint32_t>(lexer_.Size() + 1),
                          "the filter ends where a value is expected"};
        throw Failure{token_.position, "unexpected '" + lexer_.Shown(token_) + "'"};
    }

    // For numbers, texts and fields the operand is an index into the matching list of the program;
    // the operators leave it 0.
    void Emit(Op op, uint32_t position, uint32_t operand = 0) {
        program_.steps.push_back({op, position, operand});
    }

    // Counts one level of nesting for the duration of a recursive parse.
    class Nested {
    public:
        Nested(Parser& parser, uint32_t position) : parser_(parser) {
            // A hundred levels pass and the next one throws. The destructor does not run after a
            // throw from this constructor, so depth_ stays raised, which does no harm because the
            // failure abandons the parse.
            if (++parser_.depth_ > kMaxNesting) throw Failure{position, "the filter nests too deeply"};
        }
        ~Nested() { --parser_.depth_; }
        Nested(const Nested&) = delete;
        Nested& operator=(const Nested&) = delete;

    private:
        Parser& parser_;
    };

    void Expression(Level level) {
        switch (level) {
            case kNot:
                NotExpression();
                break;
            case kUnary:
                Unary();
                break;
            default:
                Binary(level);
                break;
        }
    }

    // operand { operator operand }, left-associative, each operator emitted
    // after its right operand; a comparison takes one operator at most.
    void Binary(Level level) {
        // The next tighter level is simply the next enumerator, so the order of Level is the
        // precedence. "1 + 2 * 3" emits 1 2 3 * + because the product is parsed whole as the right
        // operand of the sum.
        const Level operand = static_cast<Level>(level + 1);
        Expression(operand);
        Op op;
        while (BinaryAt(level, token_.kind, &op)) {
            // The position is taken before Advance replaces the token, so the step refers to the
            // operator and not to its right operand.
            const uint32_t at = token_.position;
            Advance();
            Expression(operand);
            // Emitting inside the loop groups to the left: "a - b - c" becomes a b - c -.
            Emit(op, at);
            // In "a = b = c" the second operator stays in token_. No looser level accepts it, so
            // the filter is refused.
            if (level == kComparison) break;
        }
    }

    // NOT binds looser than a comparison: "NOT a = b" emits a b = and then Not, negating the whole
    // comparison. After a comparison or arithmetic operator NOT is refused unless it is in
    // parentheses.
    void NotExpression() {
        if (token_.kind != Tok::Not) {
            Expression(kComparison);
            return;
        }
        const uint32_t at = token_.position;
        Nested nested(*this, at);
        Advance();
        NotExpression();
        Emit(Op::Not, at);
    }

    void Unary() {
        if (token_.kind != Tok::Minus && token_.kind != Tok::Plus) {
            Primary();
            return;
        }
        const bool negate = token_.kind == Tok::Minus;
        const uint32_t at = token_.position;
        // A plus emits no step but still counts as nesting, because a run of signs recurses just
        // as deeply whichever signs it holds.
        Nested nested(*this, at);
        Advance();
        Unary();
        if (negate) Emit(Op::Negate, at);
    }

    void Primary() {
        // A copy is needed because parsing the inside of parentheses replaces token_, while the
        // failure for an unclosed one still needs the position of the opening.
        const Token token = token_;
        switch (token.kind) {
            case Tok::Number:
                // The index is the list's size before the push, so the two lines must keep this
                // order. A repeated name or value gets a new entry each time.
                Emit(Op::Number, token.position, static_cast<uint32_t>(program_.numbers.size()));
                program_.numbers.push_back(token.number);
                break;
            case Tok::Text:
                Emit(Op::Text, token.position, static_cast<uint32_t>(program_.texts.size()));
                program_.texts.push_back(token.value);
                break;
            case Tok::Name:
                Emit(Op::Field, token.position, static_cast<uint32_t>(program_.names.size()));
                program_.names.push_back(token.value);
                break;
            case Tok::Open: {
                Nested nested(*this, token.position);
                Advance();
                Expression(kOr);
                // The end of the text is tested first so that "(a" is reported at the parenthesis
                // that was left open.
                if (token_.kind == Tok::End) throw Failure{token.position, "'(' is not closed"};
                if (token_.kind != Tok::Close) Unexpected();
                break;
            }
            default:
                Unexpected();
        }
        // Consumes the literal, the name or the closing parenthesis, so the caller sees the
        // operator that follows.
        Advance();
    }

    Lexer lexer_;
    Token token_;
    Program program_;
    // Shared by parentheses, NOT and signs: "NOT (-a)" reaches a depth of 3.
    int depth_ = 0;
};

}  // namespace

// The text must not be null, since its length is measured at once. A filter that cannot be parsed
// throws Failure with a position counted from 1 and a message; no partial program is returned.
Program Parse(const char* text) { return Parser(text).Run(); }

}  // namespace hvrunx::expr
