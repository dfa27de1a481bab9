/*
 * Tests the HTML builder, in which element functions such as div() append tags to a per-thread
 * output buffer, and each element's closure sets that element's attributes and inner text through
 * per-thread variables. The cases show that an opening tag carries attributes set anywhere in its
 * closure, even after a nested element, that a caller's attribute list overrides the variables,
 * and that the builder escapes nothing. Other tests check that the variables and the buffer are
 * put back after an element ends or throws. They also check that page responses start from an
 * emptied buffer with a doctype in front, and that writing a page body lets no writer failure out.
 */
#include "httpserver/html/Html.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace httpserver;
using namespace httpserver::html;

namespace {

// Renders on a fresh buffer and returns what was rendered.
std::string render(const Child& page) {
  // Cleared first because elements append to whatever the thread's buffer already holds, so output
  // left by an earlier test on this thread would end up in the result.
  threadOutputBuffer().clear();
  page();
  // Returns a copy; the buffer keeps its content until the next render or clear.
  return threadOutputBuffer();
}

// Every write throws, so writePageBody can be checked to absorb a failing write instead of passing
// the exception on.
class FailingWriter : public testsupport::RecordingWriter {
public:
  void writeBytes(const std::vector<uint8_t>&) override { throw std::runtime_error("peer gone"); }
};

} // namespace

// Each case renders on a cleared buffer and is compared with the whole expected output, so stray
// attributes or tags fail the case.
TEST(HtmlBuilder, ElementRules) {
  struct Case {
    const char* what;
    Child page;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty closure", [] { div(); }, "<div></div>"},
      {"void tags get an end tag", [] { br(); img(); input(); meta(); }, "<br></br><img></img><input></input><meta></meta>"},
      {"empty inner text drops children",
       [] {
         // b() has already been rendered when the empty inner text is set, yet the output is an
         // empty p: once inner text is set, even to "", the children are dropped.
         p([] {
           b();
           innerText() = "";
         });
       },
       "<p></p>"},
      {"inner text replaces children",
       [] {
         p([] {
           // Inner text set before b() wins in the same way, so the order of the two inside the
           // closure does not matter.
           innerText() = "text";
           b();
         });
       },
       "<p>text</p>"},
      {"empty attribute value", [] { div([] { attributeVariables().title = ""; }); }, "<div title=\"\"></div>"},
      {"attribute set after a nested element stays on the owner",
       [] {
         // span() is complete before id is assigned; the id still lands on the div and not on the
         // span.
         div([] {
           span();
           attributeVariables().id = "late";
         });
       },
       "<div id=\"late\"><span></span></div>"},
      {"assignment before a call belongs to the enclosing element",
       [] {
         // The id is set while the section's closure runs and before span() is called, so it
         // belongs to the section; span starts with cleared variables of its own.
         section([] {
           attributeVariables().id = "outer";
           span();
         });
       },
       "<section id=\"outer\"><span></span></section>"},
      {"caller's entry overrides the variable",
       [] { renderElement("td", {{"align", "right"}}, [] { attributeVariables().align = "left"; }); },
       "<td align=\"right\"></td>"},
      {"absent value of the caller writes nothing", [] { renderElement("td", {{"align", std::nullopt}}, [] {}); },
       "<td></td>"},
      {"nothing is escaped by the builder",
       [] {
         // Quote, angle brackets and ampersand pass through raw in both attribute and text;
         // escaping is left to escapeHtml.
         div([] {
           attributeVariables().title = "a\"<b";
           innerText() = "<i>&";
         });
       },
       "<div title=\"a\"<b\"><i>&</div>"},
      {"distinct Name and name",
       [] {
         // Two separate variables that differ only in case; both are written, Name before name.
         div([] {
           attributeVariables().Name = "upper";
           attributeVariables().name = "lower";
         });
       },
       "<div Name=\"upper\" name=\"lower\"></div>"},
      {"attributes that are not identifiers",
       [] {
         // Member names that cannot be attribute names are mapped: class_ to class, httpEquiv to
         // http-equiv, acceptCharset to accept-charset. The output order differs from the order of
         // assignment, so the builder fixes the order itself.
         meta([] {
           attributeVariables().httpEquiv = "refresh";
           attributeVariables().class_ = "c";
           attributeVariables().acceptCharset = "utf-8";
         });
       },
       "<meta class=\"c\" http-equiv=\"refresh\" accept-charset=\"utf-8\"></meta>"},
      {"the unhandled variable changes nothing", [] { input([] { attributeVariables().autocomplete = "off"; }); },
       "<input></input>"},
      {"link preset", [] { link(); }, "<link rel=\"stylesheet\" type=\"text/css\"></link>"},
      {"javascript preset wins over the type variable",
       [] { javascript([] { attributeVariables().type = "module"; }); }, "<script type=\"text/javascript\"></script>"},
      {"ul over an empty collection", [] { ul(std::vector<int>{}, [](int) { li(); }); }, "<ul></ul>"},
      {"table over a collection",
       [] {
         // The item closure runs once per element of the collection, in order, and each tr takes
         // its item as inner text.
         table(std::vector<std::string>{"x", "y"}, [](const std::string& s) { tr([&] { innerText() = s; }); });
       },
       "<table><tr>x</tr><tr>y</tr></table>"},
      {"element with a tag and attributes",
       [] { element("custom-tag", {{"data-x", "1"}}, [] { attributeVariables().id = "i"; }); },
       "<custom-tag id=\"i\" data-x=\"1\"></custom-tag>"},
      {"reserved-word tag", [] { template_(); }, "<template></template>"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.page), c.expected) << c.what;
}

// Outer values are set directly on the thread's variables. Inside the div, id and inner text read
// as empty while autocomplete keeps "x"; after the div, the outer id and inner text are back.
TEST(HtmlBuilder, VariablesHoldTheirValuesAgainAfterAnElement) {
  auto& v = attributeVariables();
  v.id = "kept";
  v.innerText = "text";
  v.autocomplete = "x";
  EXPECT_EQ(render([] {
              div([] {
                EXPECT_FALSE(attributeVariables().id) << "cleared inside the element";
                EXPECT_FALSE(innerText());
                EXPECT_EQ(attributeVariables().autocomplete, "x") << "the unhandled variable is never cleared";
                attributeVariables().id = "inner";
              });
            }),
            "<div id=\"inner\"></div>");
  EXPECT_EQ(v.id, "kept");
  EXPECT_EQ(v.innerText, "text");
  // Reset so later tests on this thread do not inherit these values.
  v = AttributeVariables{};
}

TEST(HtmlBuilder, ElementsAppendToWhatTheBufferHolds) {
  threadOutputBuffer() = "before";
  // No clear happens here: the element is appended after "before".
  renderElement("b", {}, [] { i(); });
  EXPECT_EQ(threadOutputBuffer(), "before<b><i></i></b>");
}

// The span's output and the inner id are both undone when the closure throws: the buffer is cut
// back to "<p>" and id is "outer" again.
TEST(HtmlBuilder, AThrowingClosureLeavesTheThreadAsBefore) {
  threadOutputBuffer() = "<p>";
  attributeVariables().id = "outer";
  EXPECT_THROW(div([] {
                 attributeVariables().id = "inner";
                 span();
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  EXPECT_EQ(threadOutputBuffer(), "<p>");
  EXPECT_EQ(attributeVariables().id, "outer");
  // Reset so the outer id does not leak into later tests.
  attributeVariables() = AttributeVariables{};
}

TEST(HtmlBuilder, WriteAttributesSkipsAbsentValues) {
  // No prefix and no attributes give an empty string.
  EXPECT_EQ(writeAttributes("", {}), "");
  // A nullopt value is skipped entirely, while an empty string is still written as id="".
  EXPECT_EQ(writeAttributes("<a", {{"href", "/x"}, {"title", std::nullopt}, {"id", ""}}), "<a href=\"/x\" id=\"\"");
}

TEST(HtmlBuilder, EscapeHtmlReplacesMarkupCharacters) {
  // Five characters are replaced: < and > by &lt; and &gt;, & by &amp;, the double quote by
  // &quot;, and the apostrophe by &#39;.
  EXPECT_EQ(escapeHtml("<a href=\"x\">Tom & Jerry's</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  // Slash, question mark, equals sign and letters stay as they are.
  EXPECT_EQ(escapeHtml("plain /path?x=1"), "plain /path?x=1");
}

TEST(PageResponses, HtmlPageResponseStartsFromAnEmptyBuffer) {
  HttpRequest request;
  threadOutputBuffer() = "leftover";
  // "leftover" does not reach the body. makeHtmlPageResponse wraps the empty child in an html
  // element, while makePageResponse below writes no root, only the doctype and the child's output.
  const auto response = makeHtmlPageResponse(request, Child([] {}));
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.reason(), "OK");
  EXPECT_EQ(response.headerFields().at("Content-Type"), "text/html");
  EXPECT_EQ(testsupport::bodyText(response), "<!DOCTYPE html><html></html>");

  // A second page on the same thread does not carry the first one.
  const auto first = makePageResponse(request, [] { h1([] { innerText() = "one"; }); });
  EXPECT_EQ(testsupport::bodyText(first), "<!DOCTYPE html><h1>one</h1>");
  const auto second = makePageResponse(request, [] { h1([] { innerText() = "two"; }); });
  EXPECT_EQ(testsupport::bodyText(second), "<!DOCTYPE html><h1>two</h1>");
  // Reading the body a second time gives the same text.
  EXPECT_EQ(testsupport::bodyText(second), "<!DOCTYPE html><h1>two</h1>") << "writing leaves the buffer in place";
}

TEST(PageResponses, RootWriterAndRouteHandler) {
  HttpRequest request;
  // The RootWriter receives the root tag and attributes and decides what goes inside; here it
  // renders the root element with a body inside it.
  const auto withRoot = makeHtmlPageResponse(request, RootWriter([](const std::string& tag, const Attributes& a) {
                                               renderElement(tag, a, [] { body(); });
                                             }));
  EXPECT_EQ(testsupport::bodyText(withRoot), "<!DOCTYPE html><html><body></body></html>");

  int runs = 0;
  // The page closure runs on every request, not once at creation: two calls give runs == 2.
  auto handler = pageRouteHandler([&runs] {
    ++runs;
    p([] { innerText() = "page"; });
  });
  EXPECT_EQ(testsupport::bodyText(handler(request)), "<!DOCTYPE html><p>page</p>");
  EXPECT_EQ(testsupport::bodyText(handler(request)), "<!DOCTYPE html><p>page</p>");
  EXPECT_EQ(runs, 2);
}

// A thread that never rendered has an empty buffer, so writePageBody writes only the doctype.
TEST(PageResponses, WritePageBodyOnAFreshThreadAndAfterAFailingWrite) {
  std::string fresh;
  std::thread([&fresh] {
    testsupport::RecordingWriter writer;
    writePageBody(writer);
    fresh = writer.written;
  }).join();
  EXPECT_EQ(fresh, "<!DOCTYPE html>");

  FailingWriter failing;
  // The throwing writer's exception is not propagated.
  EXPECT_NO_THROW(writePageBody(failing));
}
