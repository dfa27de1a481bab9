/*
 * Checks that parseJSONText reads any text exactly as nlohmann::json::parse does: the same value,
 * the same JSON type for each number, the same sign of zero, or the same error message. identical
 * compares two values recursively and strictly. readsLikeNlohmann runs both parsers on one text
 * and compares either their values or their what() texts. The three tests feed it fixed edge
 * cases, runs of brackets around small depths, and random values dumped three ways, each with a
 * one-byte corruption and a truncated prefix.
 */
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hubclient/json_coding.h"

namespace hubclient {
namespace {

// Same JSON type all the way down (an unsigned 5 is no signed 5), same
// values, doubles bit for bit.
::testing::AssertionResult identical(const nlohmann::json& a, const nlohmann::json& b) {
  // Types are compared first because nlohmann's operator== counts numbers of different kinds as
  // equal. Without this check, an unsigned 5 read as a signed 5 would pass the default branch.
  if (a.type() != b.type()) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump() << ": type differs";
  switch (a.type()) {
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
      // Both objects are walked in step. nlohmann's default object keeps its keys sorted, so equal
      // key sets line up pair by pair, and the first differing key is reported by name.
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key()) return ::testing::AssertionFailure() << "key " << i.key() << " vs " << j.key();
        // The nested result is returned unchanged, so the failure message names the innermost
        // difference.
        if (auto same = identical(*i, *j); !same) return same;
      }
      return ::testing::AssertionSuccess();
    }
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (auto same = identical(a[i], b[i]); !same) return same;
      }
      return ::testing::AssertionSuccess();
    }
    case nlohmann::json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // == alone treats 0.0 and -0.0 as equal. signbit tells them apart, so "-0.0" must come back
      // as negative zero from both parsers.
      if (x == y && std::signbit(x) == std::signbit(y)) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "double " << x << " vs " << y;
    }
    default:
      // Same-typed scalars (strings, booleans, null, and signed or unsigned integers of one kind)
      // compare by value.
      if (a == b) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
  }
}

// parseJSONText gives what nlohmann::json::parse gives: the same value, or
// the same error text.
::testing::AssertionResult readsLikeNlohmann(const std::string& text) {
  // optional keeps "parse failed" apart from a parsed null, so a failing text is never mistaken
  // for the text "null".
  std::optional<nlohmann::json> expected, actual;
  std::string expectedError, actualError;
  try {
    // The iterator-range form reads every byte of the string, including the embedded NUL in the
    // six-byte case below.
    expected = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    expectedError = e.what();
  }
  try {
    actual = parseJSONText(text);
  } catch (const nlohmann::json::exception& e) {
    actualError = e.what();
  }
  // Fails when only one side produced a value, or when both failed with different messages. Two
  // successes leave both error strings empty and equal.
  if (expected.has_value() != actual.has_value() || expectedError != actualError) {
    return ::testing::AssertionFailure() << "text <" << text << ">: expected "
                                         << (expected ? expected->dump() : expectedError) << ", got "
                                         << (actual ? actual->dump() : actualError);
  }
  // Both parsers failed with the same message, which is agreement.
  if (!expected) return ::testing::AssertionSuccess();
  auto same = identical(*expected, *actual);
  // The input text is appended so a mismatch deep in a random value still shows which text caused
  // it.
  if (!same) same << " (text <" << text << ">)";
  return same;
}

TEST(JSONTextReaderTest, ReadsEdgeCasesAsNlohmannJSONDoes) {
  // Valid and invalid texts are mixed on purpose: each one must either parse to an identical value
  // or fail with an identical message.
  const std::vector<std::string> texts = {
      // Records and their usual values.
      R"({"type":1,"target":"onFileChangeNotification","arguments":[{"fileId":1000,"folderId":7,"name":"report-0.pdf"}]})",
      R"({"type":3,"invocationId":"42","result":{"items":[1,2.5,-3,true,false,null,"x"],"empty":{},"none":[]}})",
      " \t\r\n{ \"a\" : [ 1 , { } , [ ] ] } \n",
      R"({"a":1,"a":2,"b":{"c":1},"b":[3]})",  // repeated keys: the last one wins
      R"({"z":1,"a":2,"m":3})",
      // Numbers: signed only when negative, doubles for fractions and exponents.
      "0", "-0", "7", "-7", "0.0", "-0.0", "1.5", "-1.5e3", "1E+2", "1e-2", "2.5E-308", "123456789.987654321",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "1e308", "1e309", "-1e309", "1e-400", "4.9e-324", "0.1", "9007199254740993",
      // Malformed numbers.
      "01", "-", "-01", "1.", ".5", "1e", "1e+", "+1", "1.e5", "0x10", "1 2", "NaN", "Infinity", "-Infinity",
      // Literals and structure.
      "true", "false", "null", "tru", "nul", "truex", "[true,false,null]", "[", "]", "{", "}", "[1,]", "[,1]",
      "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{'a':1}", "{\"a\":1}{", "[1][2]", "", " ", "{}", "[]", "[[[[[[]]]]]]",
      // Strings: escapes, UTF-8, control characters.
      R"("plain")", R"("")", R"("quote \" backslash \\ slash \/ \b\f\n\r\t")", R"("\u00e9\u20ac\ud83d\ude00")",
      R"("\ud83d")", R"("\ude00")", R"("\u12")", R"("\x")", "\"unterminated", "\"tab\there\"", std::string("\"nul\0\"", 6),
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", "\"\xff\"", "\"\xc3\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"", "\"\x7f\"", "\xef\xbb\xbf{\"bom\":1}", "{\"\xc3\xa9\":\"\xc3\xa9\"}",
      // Comments are no JSON.
      "{\"a\":1}//x", "/*x*/{}",
  };
  // EXPECT rather than ASSERT, so every text is tried and each mismatch is reported.
  for (const auto& text : texts) EXPECT_TRUE(readsLikeNlohmann(text));
}

TEST(JSONTextReaderTest, DeepNestingReadsLikeNlohmannJSON) {
  // Depths on both sides of 64 probe any nesting limit. The second text of each pair leaves one
  // bracket open, so every depth is also checked as a failing, truncated input.
  for (const int depth : {63, 64, 65, 1000}) {
    EXPECT_TRUE(readsLikeNlohmann(std::string(depth, '[') + std::string(depth, ']'))) << depth;
    EXPECT_TRUE(readsLikeNlohmann(std::string(depth, '[') + std::string(depth - 1, ']'))) << depth;
  }
}

// A random value with the kinds of text, numbers and nesting records carry.
nlohmann::json randomValue(std::mt19937& random, int depth) {
  // Returns a number in [0, n) by taking the generator's 32-bit output modulo n.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // The pieces include a quote, a backslash, control bytes, DEL and one- to four-byte UTF-8
  // sequences, so dumps need escapes. The last piece puts JSON punctuation inside strings.
  static const std::vector<std::string> pieces = {"a", "name", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f",
                                                  "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "0", "{}[],:"};
  const auto text = [&] {
    std::string out;
    // Each string joins zero to five pieces, so empty strings and empty keys also occur.
    for (int i = pick(6); i > 0; --i) out += pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))];
    return out;
  };
  // Below depth 4, pick(8) can reach 6 (array) or 7 (object). From depth 4 on, pick(6) yields only
  // 0 to 5, all scalars, so nesting stops there.
  switch (depth > 3 ? pick(6) : pick(8)) {
    case 0:
      return nullptr;
    case 1:
      return pick(2) == 0;
    case 2:
      // mt19937 yields 0 to 2^32-1. Subtracting 2^31 centres the value, giving signed integers
      // from -2^31 to 2^31-1.
      return static_cast<std::int64_t>(random()) - (std::int64_t{1} << 31);
    case 3:
      // Two draws are joined into a full 64-bit unsigned value, so numbers above the signed 64-bit
      // range are exercised.
      return (static_cast<std::uint64_t>(random()) << 32) | random();
    case 4:
      // A centred 32-bit value scaled by 2 to a power from -100 to 99 gives doubles with
      // fractional parts as well as very large and very small magnitudes.
      return std::ldexp(static_cast<double>(random()) - 2147483648.0, pick(200) - 100);
    case 5:
      return text();
    case 6: {
      auto array = nlohmann::json::array();
      for (int i = pick(5); i > 0; --i) array.push_back(randomValue(random, depth + 1));
      return array;
    }
    default: {
      auto object = nlohmann::json::object();
      // A key that repeats overwrites the earlier member, so an object can end up smaller than the
      // number of draws.
      for (int i = pick(5); i > 0; --i) object[text()] = randomValue(random, depth + 1);
      return object;
    }
  }
}

TEST(JSONTextReaderTest, RandomTextsAndTheirCorruptionsReadLikeNlohmannJSON) {
  // The fixed seed makes every run replay the same 3000 values.
  std::mt19937 random(20261212);
  // Candidates for the corrupted byte: structural characters, number characters, letters of the
  // literals, a control byte, and invalid or partial UTF-8 bytes.
  const std::string alphabet = "{}[],:\"\\ 0123456789-+.eEtrufalsn\x01\x80\xc3\xa9\xff";
  for (int round = 0; round < 3000; ++round) {
    const auto value = randomValue(random, 0);
    // As written compactly, indented, and with non-ASCII text as \u escapes.
    std::string text = value.dump(round % 3 == 1 ? 1 : -1, ' ', round % 3 == 2);
    ASSERT_TRUE(readsLikeNlohmann(text));
    // Guards the modulo by text.size() below.
    if (text.empty()) continue;
    std::string corrupted = text;
    // Overwrites one random position with a random alphabet byte. Drawing the byte already there
    // leaves the text valid, which is still a fair check.
    corrupted[random() % corrupted.size()] = alphabet[random() % alphabet.size()];
    ASSERT_TRUE(readsLikeNlohmann(corrupted));
    // Takes a prefix from empty up to all but the last byte, so failure messages are compared at
    // many different end positions.
    ASSERT_TRUE(readsLikeNlohmann(text.substr(0, random() % text.size())));
  }
}

}  // namespace
}  // namespace hubclient
