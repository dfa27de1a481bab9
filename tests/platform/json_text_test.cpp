// The quick JSON reader: whatever it reads is exactly what nlohmann's parser
// builds from the same text (value and number kinds), and whatever it cannot
// read is left to that parser.
#include "platform/foundation/json_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using platform::readJSONText;

// Equal values of the same kinds all the way down (5 signed and 5 unsigned
// compare equal, but are not the same value to a hash or a caller's type test).
bool sameValue(const json& a, const json& b) {
  if (a.type() != b.type() || a != b) return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!sameValue(a[i], b[i])) return false;
  }
  if (a.is_object()) {
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt)
      if (it.key() != jt.key() || !sameValue(*it, *jt)) return false;
  }
  return true;
}

// The reader's verdict agrees with the parser: a value it reads is the
// parser's value; nothing is an answer only where the parser is asked instead.
void expectAgrees(const std::string& text) {
  SCOPED_TRACE(text);
  auto read = readJSONText(text);
  json parsed = json::parse(text, nullptr, false);
  if (read) {
    ASSERT_FALSE(parsed.is_discarded()) << "read a text the parser refuses";
    EXPECT_TRUE(sameValue(*read, parsed)) << read->dump() << " vs " << parsed.dump();
  }
}

TEST(JsonTextTest, ReadsWhatTheParserBuilds) {
  const std::vector<std::string> texts = {
      R"({"items":[{"fileId":1001,"name":"a.txt","bytes":4096,"dateModified":"2024-05-01T10:00:00Z"}],"pageNo":0,"totalCount":1})",
      "[]", "{}", " [ 1 , 2 ] ", "\t\r\n{\"a\" : [ ] }\n", "null", "true", "false", "0", "-0", "12",
      "-12", "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "1.5", "-0.0", "1e3", "1E+3", "2.5e-3", "123456789012345678901234567890",
      R"("plain")", R"("")", R"("esc \" \\ \/ \b \f \n \r \t")", R"("\u0041\u00e9\u20ac\ud83d\ude00")",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", R"({"a":1,"a":2})", R"({"b":1,"a":{"c":[null,true]}})",
      R"([[[[[[[[[[1]]]]]]]]]])", R"({"x":"\u0000"})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto read = readJSONText(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(sameValue(*read, json::parse(text)));
  }
  // Kinds: what callers test with is_number_unsigned and friends.
  EXPECT_TRUE(readJSONText("7")->is_number_unsigned());
  EXPECT_TRUE(readJSONText("-7")->is_number_integer() && !readJSONText("-7")->is_number_unsigned());
  EXPECT_TRUE(readJSONText("18446744073709551616")->is_number_float());
  EXPECT_EQ((*readJSONText(R"({"a":1,"a":2})"))["a"], 2);
}

TEST(JsonTextTest, LeavesBadAndUnusualTextsToTheParser) {
  const std::vector<std::string> texts = {
      "", " ", "{", "[1,]", "[1 2]", "{\"a\"}", "{\"a\":}", "{a:1}", "{\"a\":1,}", "01", "-", "1.", ".5", "1e",
      "+1", "tru", "nul", "[1]x", "\"open", "\"tab\there\"", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"",
      "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"",
      "\"\x80\"", "\xef\xbb\xbf{}", std::string(300, '[') + std::string(300, ']'),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(readJSONText(text).has_value());
  }
}

// Random documents, written every way nlohmann writes them, then cut short
// and damaged byte by byte: the reader never disagrees with the parser.
TEST(JsonTextTest, AgreesWithTheParserOnRandomTexts) {
  std::mt19937_64 random(20241213);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::vector<std::string> pieces = {"a", "Z", " ", "\"", "\\", "/", "\n", "\x01", "\xc3\xa9", "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80", "\x7f", "{", "]"};
  std::function<json(int)> make = [&](int depth) -> json {
    switch (depth > 3 ? pick(5) : pick(7)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: {
        switch (pick(4)) {
          case 0: return static_cast<std::uint64_t>(random());
          case 1: return -static_cast<std::int64_t>(random() >> 1);
          case 2: return static_cast<double>(static_cast<std::int64_t>(random())) / 1e6;
          default: return pick(100);
        }
      }
      case 3:
      case 4: {
        std::string s;
        for (std::size_t i = pick(8); i > 0; --i) s += pieces[pick(pieces.size())];
        return s;
      }
      case 5: {
        json a = json::array();
        for (std::size_t i = pick(5); i > 0; --i) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        json o = json::object();
        for (std::size_t i = pick(5); i > 0; --i) o[std::string(1, static_cast<char>('a' + pick(6)))] = make(depth + 1);
        return o;
      }
    }
  };
  for (int round = 0; round < 300; ++round) {
    json value = make(0);
    for (const auto& text : {value.dump(), value.dump(2), value.dump(-1, ' ', true)}) {
      auto read = readJSONText(text);
      ASSERT_TRUE(read.has_value()) << text;
      EXPECT_TRUE(sameValue(*read, json::parse(text))) << text;
      expectAgrees(text.substr(0, pick(text.size() + 1)));
      std::string damaged = text;
      for (int i = 0; i < 3 && !damaged.empty(); ++i) damaged[pick(damaged.size())] = static_cast<char>(random());
      expectAgrees(damaged);
    }
  }
}

}  // namespace
