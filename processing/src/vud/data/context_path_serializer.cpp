#include "vud/data/context_path_serializer.h"

#include <cctype>
#include <locale>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/regex.hpp>

namespace vud::data {

namespace context_path_serializer_details {

using Token = ContextPathSerializer::Token;

// The alternatives in the order they are tried: the eight one-character
// tokens, an optional minus and digits, a quoted text (shortest), a run of
// word characters and blanks, all of them ASCII's whatever the locale.
const boost::regex& tokenPattern() {
  static const boost::regex pattern = [] {
    boost::regex made;
    made.imbue(std::locale::classic());
    made.assign(R"(#|\/|:|\*|\{|\}|=|&|-?\d+|".*?"|[\w\s]+)", boost::regex::perl);
    return made;
  }();
  return pattern;
}

Token classify(const std::string& match) {
  if (match.size() == 1) {
    switch (match[0]) {
      case '#': return {Token::ROOT, {}};
      case '/': return {Token::DELIM, {}};
      case '*': return {Token::ANY, {}};
      case ':': return {Token::WHICH, {}};
      case '{': return {Token::OPEN, {}};
      case '}': return {Token::CLOSE, {}};
      case '=': return {Token::EQUALS, {}};
      case '&': return {Token::AND, {}};
      default: break;
    }
  }
  if (match.front() == '"') return {Token::STRING, match.substr(1, match.size() - 2)};
  const auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  if (isDigit(match.back()) && (match.front() == '-' || isDigit(match.front()))) {
    return {Token::INTEGER, match};
  }
  return {Token::STRING, match};
}

// Condition blocks may nest this deep inside a whole path.
constexpr std::int32_t kMaxConditionDepth = 5;

}  // namespace context_path_serializer_details

ContextPathSerializer::Tokens ContextPathSerializer::tokenize(const std::string& text) {
  namespace d = context_path_serializer_details;
  Tokens tokens;
  boost::sregex_iterator it(text.begin(), text.end(), d::tokenPattern());
  for (const boost::sregex_iterator end; it != end; ++it) tokens.push_back(d::classify(it->str()));
  return tokens;
}

ContextPath ContextPathSerializer::buildPath(Tokens::const_iterator first,
                                             Tokens::const_iterator last, bool nested,
                                             std::int32_t depth) {
  namespace d = context_path_serializer_details;
  if (depth > d::kMaxConditionDepth) {
    throw std::runtime_error("ContextPath::buildPath: Complex path queries are not supported.");
  }
  ContextPath path;
  ContextPath::SetOfPathsSetToValues conditions;
  // Whether the "*/" that opens the current sub-path of a block was read.
  bool subpathOpened = false;

  auto it = first;
  while (it != last) {
    const Token& token = *it;
    auto next = std::next(it);
    switch (token.kind) {
      case Token::ROOT:
        if (next != last && next->kind != Token::DELIM) {
          throw std::runtime_error("ContextPath::buildPath: unexpected root");
        }
        path = std::move(path) / ContextPath::__RootTag{};
        it = next == last ? last : std::next(next);
        break;

      case Token::ANY:
        if (next == last) {
          path = std::move(path) / ContextPath::__UnidentifiedValue{};
          it = last;
        } else if (next->kind == Token::DELIM) {
          // The leading "*/" of a condition's sub-path names the child
          // itself, not a step. Only one is dropped: a second one is the
          // sub-path's own any-child step (the writer writes it so).
          if (nested && path.size() == 0 && !subpathOpened) {
            subpathOpened = true;
          } else {
            path = std::move(path) / ContextPath::__UnidentifiedValue{};
          }
          it = std::next(next);
        } else if (next->kind == Token::WHICH) {
          auto open = std::next(next);
          if (open == last || open->kind != Token::OPEN) {
            throw std::runtime_error(
                "ContextPath::buildPath: Expected DELIM or WHICH specifier after ANY");
          }
          auto blockFirst = std::next(open);
          auto blockEnd = blockFirst;
          int openBlocks = 1;
          while (blockEnd != last) {
            if (blockEnd->kind == Token::OPEN) ++openBlocks;
            if (blockEnd->kind == Token::CLOSE) --openBlocks;
            ++blockEnd;
            if (openBlocks == 0) break;
          }
          path = std::move(path) / buildPath(blockFirst, blockEnd, true, depth + 1);
          it = blockEnd;
        } else {
          throw std::runtime_error(
              "ContextPath::buildPath: Expected DELIM or WHICH specifier after ANY");
        }
        break;

      case Token::EQUALS: {
        std::unique_ptr<ContextPath::Entry> value;
        if (next == last || next->kind == Token::ANY) {
          value = std::make_unique<ContextPath::UnidentifiedValue>();
        } else if (next->kind == Token::STRING) {
          value = std::make_unique<ContextPath::StringEntry>(next->text);
        } else if (next->kind == Token::INTEGER) {
          value = std::make_unique<ContextPath::IntegerEntry>(std::stoll(next->text));
        }
        if (value) {
          conditions |= ContextPath::SubpathIsSetToValueEntry(std::move(path), value.get());
        }
        path = ContextPath();
        subpathOpened = false;
        it = next == last ? last : std::next(next);
        break;
      }

      case Token::STRING:
        path = std::move(path) / ContextPath::StringEntry(token.text);
        it = next;
        break;

      case Token::INTEGER:
        path = std::move(path) / ContextPath::IntegerEntry(std::stoll(token.text));
        it = next;
        break;

      default:  // DELIM, WHICH, OPEN, CLOSE and AND that no rule consumed
        it = next;
        break;
    }
  }
  if (conditions.conditionCount() > 0) {
    path.append(std::make_unique<ContextPath::SetOfPathsSetToValues>(std::move(conditions)));
  }
  return path;
}

ContextPath ContextPathSerializer::deserialize(const std::string& text) {
  const Tokens tokens = tokenize(text);
  return buildPath(tokens.begin(), tokens.end(), false, 0);
}

namespace literals {

ContextPath operator"" _ctxpath(const char* text, std::size_t /*length*/) {
  return ContextPathSerializer::deserialize(std::string(text));
}

}  // namespace literals

}  // namespace vud::data
