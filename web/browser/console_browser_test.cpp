// The console in headless Chromium over WebDriver, against kopa-controller
// itself with the registry stand-in and simulated nodes: logins with the root
// token and through the OpenID provider stand-in, the "groups" switch, the
// new-instance form, the instance editor, the live log stream, untrusted
// names and log lines, the status poll, what stays in view at 1024 px, the
// contrast of every colour, and screenshots for review.
//
// Every wait for something to happen is on a condition and bounded, with room
// for a loaded machine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <future>

#include "console_program.h"
#include "platform/gotext/base64.h"
#include "platform/http/url.h"
#include "standin_process.h"
#include "support/eventually.h"
#include "webdriver.h"

namespace kopa::browser {
namespace {

using namespace std::chrono_literals;
using tools::registry_standin::Canned;

// Evaluates expr once and, when it failed, ends the enclosing function with the message. The
// do/while makes it a single statement, so it can stand as the body of an unbraced if or for, as
// the refused-save test uses it. ASSERT_TRUE returns without a value, so the macro fits only
// functions and lambdas that return void, and in a helper it ends the helper and not the test that
// called it.
#define ASSERT_DONE(expr)                 \
  do {                                    \
    auto _r = (expr);                     \
    ASSERT_TRUE(_r.ok()) << _r.Message(); \
  } while (0)
// Declares var in the caller's scope, which is why it cannot be wrapped in a do/while like
// ASSERT_DONE. It expands to three statements, so it must not be the body of an unbraced if or
// loop. The result stays behind under the name var_result, so one var can be used only once per
// scope, and var itself is a copy that is set only once the result proved good.
#define ASSERT_VALUE(var, expr)                                     \
  auto var##_result = (expr);                                       \
  ASSERT_TRUE(var##_result.ok()) << var##_result.error().Message(); \
  auto var = *var##_result

// Names and lines that would run script if they were ever taken as markup.
constexpr char kMarkupNode[] = "<img src=x onerror=alert(1)>";
// The same text stands in kCatalogue as a log service, and the two must stay alike: the log viewer
// test opens the service by this name and expects it back in the lines. The number in alert()
// differs from the one in kMarkupNode, so an open alert tells which of the two ran.
constexpr char kMarkupService[] = "<img src=x onerror=alert(2)>";

// Tests count on these contents. With two templates the new-instance form's select is expected to
// hold three options, the two and one more. The central log page opens mac-1/agent.log, which has
// to be among the files, and the second log service is the markup of kMarkupService. A template
// added here changes the option counts; CatalogueWith is the way to add one for a single suite.
constexpr char kCatalogue[] = R"({
  "status": {"status": "OK", "version": "standin-1.0"},
  "disk": {"total": 1099511627776, "free": 549755813888},
  "templates": [
    {"id": "macos-14", "name": "macOS Sonoma", "size": 42949672960, "arch": "arm64", "last_pull": 0, "last_push": 0,
     "versions": [{"number": 1, "tag": "latest", "size": 42949672960, "arch": "arm64"}]},
    {"id": "macos-15", "name": "macOS Sequoia", "size": 45097156608, "arch": "arm64", "last_pull": 0, "last_push": 0,
     "versions": [{"number": 1, "tag": "latest", "size": 45097156608, "arch": "arm64"}]}
  ],
  "permissions": [{"name": "start_vm"}, {"name": "terminate_vm"}],
  "groups": [{"name": "developers", "permissions": ["start_vm"]}],
  "log_services": ["registry", "<img src=x onerror=alert(2)>"],
  "files": {"/files/logs/registry.log": 2048, "/files/central-logs/mac-1/agent.log": 512}
})";

// The catalogue with one more template.
std::string CatalogueWith(const Json& tmpl) {
  // Works on a parsed copy, so the shared text stays as it is for the other suites. The call
  // relies on kCatalogue having a "templates" array to push into.
  Json catalogue = Json::parse(kCatalogue);
  catalogue["templates"].push_back(tmpl);
  return catalogue.dump();
}

// A JSON string literal is also a JavaScript one, so text with quotes, backslashes or line breaks
// can be put into a script without ending the literal early: a line break in a start-up script
// goes in as \n. The result includes the surrounding quotes, so callers add none. Text that is not
// valid UTF-8 makes dump() throw.
std::string Quote(const std::string& text) { return Json(text).dump(); }

// The text of the first element matching css, or "" when there is none.
std::string TextOf(const std::string& css) {
  // The empty string counts as false in JavaScript, so under WaitFor this waits until the element
  // is there and has some text. textContent runs the texts of nested elements together without a
  // separator and includes hidden ones, which is why expected texts in the tests read like "2
  // started. Show instances".
  return "const e = document.querySelector(" + Quote(css) + "); return e ? e.textContent : '';";
}

// Tells only that the element is in the document, not that it can be seen or has been filled in.
// It gives a real boolean, so callers can read it with get<bool>().
std::string Exists(const std::string& css) { return "return document.querySelector(" + Quote(css) + ") !== null;"; }

// How many elements match css; a comparison may follow.
std::string Count(const std::string& css) { return "return document.querySelectorAll(" + Quote(css) + ").length"; }

// Sets a form field's value as typing would.
std::string SetField(const std::string& css, const std::string& value) {
  // Assigning value from a script fires no event, so the input event is sent by hand, bubbling so
  // that a listener on the form hears it too. No change event is sent. The value read back lets a
  // caller see whether the field took it: a select that has no such option reads back as "". When
  // nothing matches css, e is null and the script throws.
  return "const e = document.querySelector(" + Quote(css) + "); e.value = " + Quote(value) +
         "; e.dispatchEvent(new Event('input', {bubbles: true})); return e.value;";
}

// Clicks the button (or link) labelled label in the first row of the page's
// tables whose first cell begins with first; false while there is none.
std::string ClickInRow(const std::string& first, const std::string& label) {
  // The first child node of the first cell must equal first exactly, so "ci" does not pick a row
  // named "ci-pool", while further content in the cell, after that node, does no harm. Either a
  // missing row or a missing button gives false without a click, so WaitFor can repeat the script
  // while the table loads; it turns true in the same run that clicks.
  return "const row = [...document.querySelectorAll('#content tbody tr')]"
         "  .find((r) => r.cells[0] && r.cells[0].firstChild && r.cells[0].firstChild.textContent === " +
         Quote(first) +
         ");"
         "const b = row && [...row.querySelectorAll('.btn')].find((e) => e.textContent === " +
         Quote(label) + "); if (!b) return false; b.click(); return true;";
}

// The outcome a form shows beside its buttons, once its action has ended.
std::string FormOutcome(const std::string& form) {
  // Gives false while the notice reads "Working…" and "" while there is none, so WaitFor goes on
  // in both cases. An outcome left over from an earlier action counts as well, so a test that
  // saves twice and must tell the two apart empties the notice in between.
  return "const e = document.querySelector(" + Quote(form + " .form-actions .notice") +
         "); const t = e ? e.textContent : ''; return t !== 'Working…' && t;";
}

// Answers confirm() with yes, as an operator would.
constexpr char kConfirmAll[] = "window.confirm = () => true; return true;";

// Keeps the body of every request of method the console sends from here on,
// as parsed JSON, in window.sent.
std::string RecordSent(const std::string& method) {
  // The wrapper hands every request on, so the controller still gets it. It lives in the page's
  // window and is gone once the page is loaded again, so it must be installed after Open. Each
  // matching request needs a JSON body, since JSON.parse would throw on a missing one and the
  // console's call would fail. Changes made through program().Call do not pass through it and are
  // not recorded.
  return "window.sent = []; const send = window.fetch; window.fetch = (url, init) => {"
         "  if (init && init.method === " +
         Quote(method) +
         ") window.sent.push(JSON.parse(init.body));"
         "  return send(url, init); }; return true;";
}

// Sets the value of the metadata row of the form whose key is key.
std::string SetMetadataValue(const std::string& form, const std::string& key, const std::string& value) {
  // Compares the value property of the key field, which follows what was typed, where an attribute
  // selector would see only the initial markup. The first row with the key is taken. When no row
  // has it, row is undefined and the script throws instead of changing some other row.
  return "const row = [...document.querySelectorAll(" + Quote(form + " .metadata-row") +
         ")].find((r) => r.querySelector('.meta-key').value === " + Quote(key) +
         "); const e = row.querySelector('.meta-value'); e.value = " + Quote(value) +
         "; e.dispatchEvent(new Event('input', {bubbles: true})); return e.value;";
}

// What the page shows in colours that read too faintly: every text (4.5:1,
// or 3:1 for large text) against the background it is drawn on, every state
// colour of the charts and the status line (3:1) against its background,
// ring segments parted by their card's colour, and the state colours of one
// ring all different. Returns a list of the faults found.
constexpr char kColourFaults[] = R"JS(
const parse = (css) => {
  const p = css.match(/[\d.]+/g).map(Number);
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
};
const over = (top, under) => under.map((v, i) => top[i] * top[3] + v * (1 - top[3]));
const background = (el) => {
  const layers = [];
  for (let e = el; e; e = e.parentElement) {
    const c = parse(getComputedStyle(e).backgroundColor);
    if (c[3] > 0) layers.push(c);
    if (c[3] === 1) break;
  }
  return layers.reverse().reduce((under, top) => over(top, under), [255, 255, 255]);
};
const luminance = (rgb) => rgb.map((v) => v / 255)
  .map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
  .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
const contrast = (a, b) => {
  const [dark, light] = [luminance(a), luminance(b)].sort((x, y) => x - y);
  return (light + 0.05) / (dark + 0.05);
};
const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
const name = (el) => el.tagName.toLowerCase() +
  (el.getAttribute('class') ? '.' + el.getAttribute('class').trim().split(/\s+/).join('.') : '');
const faults = [];
// Text is drawn on its own element's background, a graphic on its parent's.
const check = (what, el, ink, least, on) => {
  const bg = background(on);
  const ratio = contrast(over(parse(ink), bg), bg);
  if (ratio < least) faults.push(`${what} ${name(el)}: ${ink} on rgb(${bg.map(Math.round)}) is ${ratio.toFixed(2)}:1`);
};
for (const el of document.body.querySelectorAll('*')) {
  if (['OPTION', 'TITLE', 'STYLE', 'SCRIPT', 'NOSCRIPT'].includes(el.tagName) || !shown(el) || el.disabled) continue;
  const style = getComputedStyle(el);
  const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
  const field = ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName) && el.value !== '' && el.type !== 'checkbox';
  if (!own && !field) continue;
  const size = parseFloat(style.fontSize);
  const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
  const svg = el instanceof SVGElement;
  check(`"${(own ? el.textContent : el.value).trim().slice(0, 30)}"`, el, svg ? style.fill : style.color,
    large ? 3 : 4.5, svg ? el.ownerSVGElement.parentElement : el);
}
for (const el of document.querySelectorAll('.segment, .swatch, .bar-used, .bar-free, .status .dot')) {
  if (!shown(el)) continue;
  const svg = el instanceof SVGElement;
  check('state colour', el, svg ? getComputedStyle(el).fill : getComputedStyle(el).backgroundColor, 3,
    svg ? el.ownerSVGElement.parentElement : el.parentElement);
  if (el.matches('.segment:not(.whole)') && (getComputedStyle(el).stroke !== getComputedStyle(el.closest('.card')).backgroundColor ||
      parseFloat(getComputedStyle(el).strokeWidth) < 1)) {
    faults.push(`segment ${name(el)} is not parted from its neighbours by its card's colour`);
  }
}
for (const ring of document.querySelectorAll('.donut svg')) {
  const fills = [...ring.querySelectorAll('.segment')].map((e) => getComputedStyle(e).fill);
  if (new Set(fills).size !== fills.length) faults.push(`a ring draws two states alike: ${fills}`);
}
return faults;
)JS";

// The WCAG contrast ratio of two CSS colours "rgb(r, g, b)" (an "rgba" one
// must be opaque), from their relative luminance.
double Luminance(const std::string& css) {
  // Alpha starts at 1, so a plain "rgb(...)" with only three numbers counts as opaque.
  double c[4] = {0, 0, 0, 1};
  // rfind with position 0 tests for a prefix. The format has to match the spelling, because sscanf
  // stops at the first character that differs; with the three-number format the fourth pointer is
  // simply unused. n is the count of numbers read.
  int n = std::sscanf(css.c_str(), css.rfind("rgba", 0) == 0 ? "rgba(%lf, %lf, %lf, %lf)" : "rgb(%lf, %lf, %lf)",
                      &c[0], &c[1], &c[2], &c[3]);
  // These are EXPECT and not ASSERT because the function returns a value, which a fatal assertion
  // does not allow. After a bad colour the calculation goes on with the channels that were read
  // and 0 for the rest, and the test is already marked as failed.
  EXPECT_GE(n, 3) << css;
  EXPECT_EQ(c[3], 1.0) << css << " is not opaque";
  // Turns each 0..255 channel into linear light by the sRGB curve: a straight line for very dark
  // values, a power of 2.4 above. For example 128 gives v = 0.502 and then ((0.502 + 0.055) /
  // 1.055) to the 2.4, about 0.216, so middle grey carries about a fifth of white's light. The
  // alpha in c[3] is left alone.
  for (int i = 0; i < 3; ++i) {
    const double v = c[i] / 255;
    c[i] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  }
  // The weights add up to 1, so white comes out as 1 and black as 0.
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
}

double Contrast(const std::string& ink, const std::string& background) {
  auto [dark, light] = std::minmax(Luminance(ink), Luminance(background));
  return (light + 0.05) / (dark + 0.05);
}

// One browser for all tests: Chromium starts slowly.
class BrowserEnvironment : public ::testing::Environment {
 public:
  // A failure here leaves browser null, which ConsoleTest::SetUp checks before it touches the
  // browser. The profile directory is made first because the browser is started on its path.
  void SetUp() override {
    std::filesystem::create_directories(KOPA_SCREENSHOT_DIR);
    profile_ = std::make_unique<testing::TempDir>();
    auto started = Browser::Start(profile_->path());
    ASSERT_TRUE(started.ok()) << started.error().Message();
    browser = std::move(*started);
  }
  void TearDown() override {
    // The browser goes before the directory its profile lives in, since it may still be writing
    // there until it has ended.
    browser.reset();
    profile_.reset();
  }
  // Static, so that the fixtures reach it without holding the environment object, which belongs to
  // GoogleTest. It is null before SetUp and after TearDown.
  static inline std::unique_ptr<Browser> browser;

 private:
  std::unique_ptr<testing::TempDir> profile_;  // the browser's profile and the driver's log
};

// The variable exists only for its initialiser, which registers the environment before main runs
// the tests. GoogleTest takes ownership of the object and deletes it, so nothing here may do so.
[[maybe_unused]] ::testing::Environment* const kBrowserEnvironment =
    ::testing::AddGlobalTestEnvironment(new BrowserEnvironment);

// Each suite runs its tests against a controller of its own.
class ConsoleTest : public ::testing::Test {
 protected:
  // Called from the SetUpTestSuite of each derived suite. A failed start ends only this function
  // and leaves program_ null, so a caller that goes on to use the controller has to check program_
  // and return first.
  static void StartProgram(ConsoleProgram::Options options) {
    auto started = ConsoleProgram::Start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().Message();
    program_ = std::move(*started);
  }
  // All suites share the one program_ of this base class, and GoogleTest runs suites one after
  // another, so each has to give up its controller before the next one starts its own. A derived
  // suite that defines its own TearDownTestSuite hides this one and must call it, as
  // AuthConsoleTest does.
  static void TearDownTestSuite() { program_.reset(); }

  // Runs before each test and checks both shared objects, so that a failed start of the browser or
  // the controller shows up as a failed assertion instead of a null dereference in b() or
  // program().
  void SetUp() override {
    ASSERT_NE(BrowserEnvironment::browser, nullptr);
    ASSERT_NE(program_, nullptr);
    // Sets the window back in case an earlier test left it at another width, either on purpose, as
    // the 1024 px screenshots do, or because an assertion ended a helper before it could restore
    // it. Screenshot checks the image for exactly this size.
    ASSERT_DONE(b().Resize(1280, 800));
    // Cookies belong to the host, whatever the port: start each test logged off.
    ASSERT_DONE(b().Navigate(program_->Url("/licenses.txt")));
    // WebDriver deletes the cookies of the page that is open, so a page of the controller's host
    // has to be loaded first. It also leaves the browser on that host, which LogInAsRoot needs in
    // order to add cookies before the console is opened.
    ASSERT_DONE(b().DeleteCookies());
  }

  // Valid only once SetUp has checked that the browser exists.
  static Browser& b() { return *BrowserEnvironment::browser; }
  static ConsoleProgram& program() { return *program_; }

  // Loads the console afresh on a page and waits until its shell is drawn.
  void Open(const std::string& fragment) {
    // Going from one address to another that differs only after the '#' does not load the document
    // again. The blank page in between forces a real load, so state from before, such as a wrapped
    // window.fetch or a replaced confirm(), is gone. Tests therefore install such hooks after
    // Open, not before.
    ASSERT_DONE(b().Navigate("about:blank"));
    ASSERT_DONE(b().Navigate(program_->Url("/#/" + fragment)));
    // The login page has no #content, so on a controller with authentication this needs a login
    // first; the tests of the login page itself call Navigate instead. Only the shell is awaited
    // here, so callers wait again for the part of the page they look at.
    ASSERT_DONE(b().WaitFor(Exists("#content"), "the console's shell").error());
  }

  // Logs in as the root user the way the login page leaves it.
  void LogInAsRoot(const std::string& token) {
    // The login is the Base64 of an empty user name, a colon and the token. Base64 may hold '+',
    // '/' and '=', so it is escaped for the cookie: the piece "en>" of AuthConsoleTest's token,
    // for example, becomes "ZW4+". The token is not checked here, which lets a test plant a login
    // that the controller will refuse. A page of the controller's host has to be open, as SetUp
    // leaves it.
    ASSERT_DONE(b().AddCookie("basic", platform::http::QueryEscape(gotext::Base64Encode(":" + token))));
    ASSERT_DONE(b().AddCookie("superUser", "1"));
  }

  // Gives null JSON when there is no such cookie and also when the cookies could not be read.
  // Callers look at is_null() or read members through value() with a default, so a missing
  // attribute does not throw.
  Json Cookie(const std::string& name) {
    auto cookies = b().Cookies();
    if (!cookies.ok()) return Json();
    for (const auto& c : *cookies) {
      if (c.value("name", "") == name) return c;
    }
    return Json();
  }

  // Whether the navigation offers a page.
  bool Offered(const std::string& page) {
    // The page name goes into the selector without quotes, so it must be a plain CSS identifier
    // such as node-groups. The shell has to be drawn before this is asked, as it looks once and
    // does not wait; a script that failed also reads as not offered.
    auto offered = b().Execute(Exists("nav a[data-page=" + page + "]"));
    return offered.ok() && offered->get<bool>();
  }

  // Nothing the page shows has run as script: no alert is open once an image
  // of our own, failing to load like the markup's would, has had its error
  // handler run.
  void ExpectNoScriptRan() {
    // Both markup constants are image tags, so a single image inside #content means that a name or
    // line was taken as markup, even if its handler has not run yet.
    EXPECT_EQ(b().Execute(Count("#content img"))->get<int>(), 0) << "markup became an element";
    // The time in the address keeps the browser from answering out of its cache. The image is
    // appended to the body and not to #content, so the count above stays at 0 when this helper is
    // called again on the same page.
    ASSERT_DONE(b().Execute("window.probed = false; const i = document.createElement('img');"
                            "i.onerror = () => { window.probed = true; }; i.src = 'probe-' + Date.now();"
                            "document.body.appendChild(i); return true;")
                    .error());
    ASSERT_DONE(b().WaitFor("return window.probed === true;", "the probe image's error").error());
    // No alert is expressed as nullopt. The look comes after the probe's error handler has run,
    // since an image created earlier from markup would fail to load in the same way and its alert
    // would be open by then.
    EXPECT_EQ(b().AlertText(), std::nullopt) << "a name or line ran as script";
  }

  // Opens each page and checks its heading and that none of its parts failed.
  void ExpectPagesOpen(const std::vector<std::pair<std::string, std::string>>& pages) {
    // The pairs are a page's fragment and its expected heading. A failed wait ends the whole
    // helper, so the pages after it go untested in that run; the trace names the fragment it
    // stopped at. Wrong headings and failed parts are only recorded, and the loop goes on.
    for (const auto& [fragment, title] : pages) {
      SCOPED_TRACE(fragment);
      Open(fragment);
      // The heading can be there while the parts below it are still loading, so the wait for
      // "Loading…" to go comes next. Looking for errors before that could miss a part that fails
      // late.
      ASSERT_VALUE(heading, b().WaitFor(TextOf("#content h1"), "the page's heading"));
      EXPECT_EQ(heading, title);
      ASSERT_DONE(b().WaitFor("return !document.querySelector('#content').textContent.includes('Loading…');",
                              "the page's content")
                      .error());
      // TextOf gives "" when there is no error element, so the comparison passes for a page
      // without one and prints the message of one that has it.
      EXPECT_EQ(b().Execute(TextOf("#content .error"))->get<std::string>(), "") << "a part of the page failed";
      // A page counts as showing something when it has at least one of a table, a chart, a form,
      // preformatted text or a note that there is nothing to list. A page that drew only its
      // heading would pass the checks above and fails here.
      EXPECT_TRUE(b().Execute(Exists("#content table.grid, #content .dashboard svg, #content form, #content pre, "
                                     "#content .empty"))
                      ->get<bool>())
          << "the page shows nothing";
    }
  }

  // The colours of the page shown read well enough (kColourFaults).
  void ExpectReadableColours(const std::string& page) {
    // The script stacks the background colours from the element up to the first opaque ancestor,
    // with white below them all, and lays a partly transparent ink over the result before it
    // compares. Black on white gives (1 + 0.05) / (0 + 0.05) = 21. Text is large from 24 px, or
    // from 18.66 px when bold, and then needs 3:1 in place of 4.5:1. Disabled and hidden elements
    // are skipped, so a page must be fully drawn before this is called.
    ASSERT_VALUE(faults, b().Execute(kColourFaults));
    EXPECT_TRUE(faults.empty()) << page << ":\n" << faults.dump(1);
  }

  // An action of a page that succeeds, then one that is refused: the refusal
  // shows beside its form, and nothing of the success stays on the page.
  struct Refusal {
    // The part of the address after "#/", as Open takes it.
    std::string fragment;
    std::string open;  // a script that opens the form: true once it has
    // A CSS selector of the form. It is put in front of the selectors for the fields, the submit
    // button and the error, so it should match one form on the page.
    std::string form;
    // Filled in the order given. A field that is not named keeps what the form put there, so
    // refused needs to list only what makes the controller or the form say no.
    std::vector<std::pair<std::string, std::string>> accepted, refused;  // fields by name
    // success is the whole text of the notice at the top of the page, refusal the whole text of
    // the error beside the form's buttons.
    std::string success, refusal;
  };
  // Does both actions on the same loaded page, without an Open in between, because a success can
  // only be left standing beside a refusal if the page that showed it is still there.
  void ExpectNoSuccessBesideARefusal(const Refusal& c) {
    SCOPED_TRACE(c.fragment);
    Open(c.fragment);
    // The child combinators pick the page's own notice only. The form's notice sits deeper, under
    // .form-actions, and must not be taken for it.
    const std::string notice = "#content > div > .notice";
    // Iterates over pointers to the caller's two lists, so that the address tells below which
    // round is running.
    for (const auto* fields : {&c.accepted, &c.refused}) {
      // Run again for the second round, since the form may have closed after the first. The script
      // clicks and returns true only when it found what to click, so repeating it while the list
      // is redrawn does no harm.
      ASSERT_DONE(b().WaitFor(c.open, "the form opened").error());
      ASSERT_DONE(b().WaitFor(Exists(c.form + " button[type=submit]"), "the form").error());
      for (const auto& [name, value] : *fields) {
        ASSERT_DONE(b().Execute(SetField(c.form + " [name=" + name + "]", value)).error());
      }
      ASSERT_DONE(b().Click(c.form + " button[type=submit]"));
      // Only the accepted round waits here. Its success has to be on the page before the refused
      // round starts, or there would be nothing that could wrongly stay. The refusal is awaited
      // after the loop.
      if (fields == &c.accepted) {
        ASSERT_VALUE(said, b().WaitFor(TextOf(notice), "the success"));
        EXPECT_EQ(said, c.success);
      }
    }
    ASSERT_VALUE(refused, b().WaitFor(TextOf(c.form + " .form-actions .error"), "the refusal"));
    EXPECT_EQ(refused, c.refusal);
    // Checked only after the refusal has appeared, when the page has dealt with the second action.
    // An empty text means that the notice is gone or was emptied.
    EXPECT_EQ(b().Execute(TextOf(notice))->get<std::string>(), "") << "an earlier success beside the refusal";
    // A read-only text area is where a new controller key shows its private key, so a refused
    // second key must not leave the first one's on the page. Pages without keys have no such field
    // and pass.
    EXPECT_FALSE(b().Execute(Exists("#content textarea[readonly]"))->get<bool>()) << "an earlier key beside the refusal";
  }

  // Opens each page at each width and checks that every row action of its
  // tables lies inside the window and inside every box that could clip it
  // (scrolling tables, cards), and that the page does not scroll sideways.
  // Each page is awaited until it shows every table it lists with a row.
  void ExpectEveryRowActionInView(const std::vector<std::pair<std::string, std::vector<std::string>>>& pages,
                                  std::vector<int> widths) {
    // The window is resized before the page is opened, so the page is laid out at this width from
    // the start.
    for (int width : widths) {
      ASSERT_DONE(b().Resize(width, 800));
      for (const auto& [fragment, tables] : pages) {
        SCOPED_TRACE(fragment + " at " + std::to_string(width) + " px");
        Open(fragment);
        // The selectors go into the script as a JSON array, which is also a JavaScript one.
        // Waiting until each table has a cell with row actions keeps the measurement below from
        // running on tables that are still empty.
        ASSERT_DONE(b().WaitFor("return !document.querySelector('#content').textContent.includes('Loading…') && " +
                                    Json(tables).dump() + ".every((t) => document.querySelector(t + ' td.row-actions'));",
                                "the page's rows")
                        .error());
        // For each button the visible span starts as 0 to the window's inner width and is narrowed
        // by every ancestor that clips sideways and by every card, even one that would let content
        // hang out. With an inner width of 1024, a button from 990 to 1040 is reported as outside
        // 0..1024. Half a pixel of slack allows for fractional layout, and a button of width 0
        // counts as a fault.
        ASSERT_VALUE(seen, b().Execute(R"JS(
          const width = document.documentElement.clientWidth;
          const faults = [];
          if (document.documentElement.scrollWidth > width) {
            faults.push(`the page is ${document.documentElement.scrollWidth} px wide`);
          }
          const actions = [...document.querySelectorAll('#content .row-actions .btn')];
          for (const action of actions) {
            const r = action.getBoundingClientRect();
            let left = 0, right = width;
            for (let box = action.parentElement; box; box = box.parentElement) {
              if (getComputedStyle(box).overflowX === 'visible' && !box.classList.contains('card')) continue;
              const b = box.getBoundingClientRect();
              left = Math.max(left, b.left);
              right = Math.min(right, b.right);
            }
            if (r.width === 0 || r.left < left - 0.5 || r.right > right + 0.5) {
              faults.push(`${action.textContent} at ${Math.round(r.left)}..${Math.round(r.right)}, ` +
                          `in view ${Math.round(left)}..${Math.round(right)}`);
            }
          }
          return {actions: actions.length, faults};)JS"));
        // Without at least one button the list of faults would be empty for the wrong reason.
        EXPECT_GT(seen["actions"].get<int>(), 0);
        EXPECT_TRUE(seen["faults"].empty()) << seen["faults"].dump(1);
      }
    }
    // Puts back the width that SetUp gives. An assertion that fails above skips this line, and the
    // next test's SetUp does it then.
    ASSERT_DONE(b().Resize(1280, 800));
  }

  // Saves the window as a PNG under KOPA_SCREENSHOT_DIR and checks its size from the file's own
  // header. width must be the width the window has at the moment, so a test that resized passes
  // it.
  void Screenshot(const std::string& name, uint32_t width = 1280) {
    std::string path = std::string(KOPA_SCREENSHOT_DIR) + "/" + name + ".png";
    ASSERT_DONE(b().SaveScreenshot(path));
    std::ifstream in(path, std::ios::binary);
    // A PNG begins with an 8-byte signature, then the header chunk's length and type with 4 bytes
    // each, then the width at offset 16 and the height at offset 20. So 24 bytes hold all that is
    // checked. A file that is shorter leaves zeros here and fails below.
    std::string head(24, '\0');
    in.read(head.data(), 24);
    // The length is given explicitly so that the comparison covers the signature's 8 bytes and
    // does not depend on a terminator.
    ASSERT_EQ(head.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // PNG stores numbers with the highest byte first. Each char goes through uint8_t because a
    // plain char may be signed, and a byte of 0x80 or more would then spread ones over the higher
    // bits. A width of 1280 is stored as 00 00 05 00, which gives 5 << 8 = 1280.
    auto be32 = [&](size_t at) {
      return (uint32_t(uint8_t(head[at])) << 24) | (uint32_t(uint8_t(head[at + 1])) << 16) |
             (uint32_t(uint8_t(head[at + 2])) << 8) | uint32_t(uint8_t(head[at + 3]));
    };
    EXPECT_EQ(be32(16), width) << path;
    // Every Resize in these tests uses a height of 800, so it is fixed here while the width is a
    // parameter.
    EXPECT_EQ(be32(20), 800u) << path;
  }

  // One object for whichever suite is running: it is set by StartProgram, cleared by
  // TearDownTestSuite, and null when the start failed.
  static inline std::unique_ptr<ConsoleProgram> program_;
};

// A controller without authentication: every switch on, twelve simulated
// nodes (the first named like markup), two node groups.
class OpenConsoleTest : public ConsoleTest {
 protected:
  // Runs once for the suite, so its tests share one controller, one registry and what earlier
  // tests left in them. That is why they compare counts with a value taken at their start, look up
  // things by names of their own and clear the answers they scripted.
  static void SetUpTestSuite() {
    // No root token is given, which is what leaves authentication off.
    StartProgram({.catalogue = kCatalogue});
    if (!program_) return;
    Error simulated = program_->SimulateNodes(12, {"-first-name", kMarkupNode});
    ASSERT_TRUE(simulated.ok()) << simulated.Message();
    // Nodes 1-6 in "ci", 7-9 in "build": the controller takes one node per request.
    for (const auto& [name, first, last] : {std::tuple{"ci", 1, 6}, {"build", 7, 9}}) {
      // The controller chooses the group's id, so it is read from the answer and kept by name for
      // the tests that need it.
      auto group = program_->Call("POST", "/api/v1/group", {{"name", name}, {"description", ""}});
      ASSERT_TRUE(group.ok()) << group.error().Message();
      groupIds_[name] = (*group)["id"];
      for (int i = first; i <= last; ++i) {
        auto attached = program_->Call("POST", "/api/v1/node/group",
                                       {{"group_ids", {(*group)["id"]}}, {"node_ids", {"sim-" + std::to_string(i)}}});
        ASSERT_TRUE(attached.ok()) << attached.error().Message();
      }
    }
  }

  // Waits (bounded) until the nodes report the groups they were given.
  static bool GroupsReported() {
    // Membership is given to the controller but shows on a node only once it is reported, so tests
    // that draw or read groups wait here first. The 9 counts nodes and not memberships: 6 in "ci"
    // and 3 in "build". A test that adds a further group to one of the nodes 1 to 9 does not
    // change it, but one that adds nodes 10 to 12 to a group would.
    return testing::Eventually(
        [] {
          auto nodes = program_->Call("GET", "/api/v1/node");
          if (!nodes.ok()) return false;
          int members = 0;
          for (const Json& n : *nodes) members += n.contains("groups") ? 1 : 0;
          return members == 9;
        },
        60s);
  }

  // From a group's name to the id the controller gave it, filled once in SetUpTestSuite.
  static inline std::map<std::string, std::string> groupIds_;
};

// The counterpart of AuthConsoleTest's GroupsOffHidesNodeGroups: the same three places,
// navigation, start form and dashboard, are looked at with the switch on.
TEST_F(OpenConsoleTest, GroupsOnOffersNodeGroups) {
  // Here "*" switches everything on and no entry overrides it for groups. The text is compared
  // whole, so a further switch in the answer would show as a failure.
  EXPECT_EQ(program().Call("GET", "/config/v1/features")->dump(), R"({"features":{"*":true}})");
  Open("instances/new");
  ASSERT_DONE(b().WaitFor(Exists("#start-form [name=vmid]"), "the form").error());
  EXPECT_TRUE(Offered("node-groups"));
  EXPECT_TRUE(b().Execute(Exists("#start-form [name=group_id]"))->get<bool>());
  Open("node-groups");
  ASSERT_VALUE(groups, b().WaitFor(TextOf("#content table.grid tbody"), "the node groups"));
  EXPECT_NE(groups.get<std::string>().find("ci"), std::string::npos) << groups;
  Open("dashboard");
  // The data-drawn-at attribute marks a dashboard whose charts have been drawn, so matching on it
  // avoids reading a half-built page.
  ASSERT_VALUE(charts, b().WaitFor(TextOf("#dashboard[data-drawn-at]"), "the dashboard"));
  EXPECT_NE(charts.get<std::string>().find("Capacity per node group"), std::string::npos) << charts;
}

// Follows one start request from the form through the browser's fetch and the controller's record
// to a simulated node and back into the list, so a field lost on the way is found at the step that
// lost it.
TEST_F(OpenConsoleTest, NewInstanceFormPostsTheRequestAndTheInstanceAppears) {
  Open("instances/new");
  // Both selects hold one option more than there are entries: 3 for the 2 templates of the
  // catalogue and 13 for the 12 simulated nodes. The form is filled only after that, since a
  // select drops a value for which it has no option yet.
  ASSERT_DONE(b().WaitFor("return document.querySelectorAll('#start-form select[name=vmid] option').length === 3 && "
                          "document.querySelectorAll('#start-form select[name=node_id] option').length === 13;",
                          "the form with the registry's templates and the nodes")
                  .error());
  // What the console hands to fetch, as the controller receives it.
  ASSERT_DONE(b().Execute("window.posted = []; const send = window.fetch;"
                          "window.fetch = (url, init) => { if (init && init.method === 'POST')"
                          "  window.posted.push({url: String(url), body: init.body, headers: init.headers});"
                          "  return send(url, init); }; return true;")
                  .error());
  // A copy with a name of its own, because the list below keeps only a pointer to its characters.
  const std::string group = groupIds_["ci"];
  for (auto [name, value] : {std::pair{"vmid", "macos-14"}, {"tag", "latest"}, {"count", "1"}, {"priority", "20"},
                             {"name", "ci-runner"}, {"group_id", group.c_str()}, {"node_id", "sim-3"},
                             {"startup_script", "#!/bin/sh\necho ready\n"}}) {
    ASSERT_VALUE(set, b().Execute(SetField(std::string("#start-form [name=") + name + "]", value)));
    // Reading the value back catches a select without the option asked for, which would otherwise
    // be sent empty and fail much later.
    ASSERT_EQ(set, value) << name;
  }
  // Two metadata entries, one of them a number.
  for (auto [key, value, type] : {std::tuple{"owner", "ci", "text"}, {"build", "42", "number"}}) {
    // A new row is added at the end of the list, so the :last-child selector below addresses the
    // row just made.
    ASSERT_DONE(b().Click("#start-form .meta-add"));
    const std::string row = "#start-form .metadata-row:last-child ";
    for (auto [part, text] : {std::pair{".meta-key", key}, {".meta-value", value}, {".meta-type", type}}) {
      ASSERT_VALUE(set, b().Execute(SetField(row + part, text)));
      // The value is still the text as typed at this point. The type chosen last decides whether
      // it is sent as text or as a number.
      ASSERT_EQ(set, text) << key << part;
    }
  }
  Screenshot("new-instance");
  ASSERT_DONE(b().Click("#start-form button[type=submit]"));
  ASSERT_VALUE(posted, b().WaitFor("return window.posted.length ? window.posted : null;", "the start request"));
  // Exactly one request must have gone out by now. The checks below look only at the first entry
  // and would not notice a second.
  ASSERT_EQ(posted.size(), 1u) << posted;
  EXPECT_EQ(posted[0]["url"], "/api/v1/vm");
  EXPECT_EQ(posted[0]["headers"]["Content-Type"], "application/json");
  // Compares parsed JSON, so types count: count, priority and the metadata entry "build" have to
  // arrive as numbers although they were typed as text, and "owner" stays a string. The start-up
  // script travels as the Base64 of its bytes, including both line breaks.
  EXPECT_EQ(Json::parse(posted[0]["body"].get<std::string>()),
            Json({{"vmid", "macos-14"}, {"tag", "latest"}, {"name", "ci-runner"}, {"group_id", group},
                  {"node_id", "sim-3"}, {"count", 1}, {"priority", 20}, {"metadata", {{"owner", "ci"}, {"build", 42}}},
                  {"startup_script", "IyEvYmluL3NoCmVjaG8gcmVhZHkK"}}));

  // The console goes to the instance the controller made of it.
  ASSERT_VALUE(hash, b().WaitFor("return /^#\\/instances\\/[^/]+$/.test(location.hash) && "
                                 "document.querySelector('#content').textContent.includes('ci-runner') && location.hash;",
                                 "the new instance's page"));
  // The address is "#/instances/" followed by the id, so cutting off that prefix leaves the id to
  // ask the controller for.
  const std::string id = hash.get<std::string>().substr(std::string("#/instances/").size());
  ASSERT_VALUE(stored, program().Call("GET", "/api/v1/vm?id=" + id));
  EXPECT_EQ(stored["name"], "ci-runner");
  EXPECT_EQ(stored["vmid"], "macos-14");
  EXPECT_EQ(stored["tag"], "latest");
  EXPECT_EQ(stored["group_id"], group);
  EXPECT_EQ(stored["metadata"], Json({{"owner", "ci"}, {"build", 42}}));

  // A simulated node runs it; the list shows it started.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto vm = program().Call("GET", "/api/v1/vm?id=" + id);
        return vm.ok() && (*vm)["instance_state"] == "Started";
      },
      60s))
      << program().Call("GET", "/api/v1/vm?id=" + id)->dump();
  // The list is opened only after the controller reports the instance as started, so the row can
  // be checked at once and does not depend on when the page next refreshes.
  Open("instances");
  ASSERT_VALUE(row, b().WaitFor("return [...document.querySelectorAll('#instance-list tbody tr')]"
                                ".map((r) => r.textContent).find((t) => t.includes('ci-runner'));",
                                "the instance in the list"));
  EXPECT_NE(row.get<std::string>().find("Started"), std::string::npos) << row;
  EXPECT_NE(row.get<std::string>().find("sim-3"), std::string::npos) << row;
}

// Checks from the registry's side that a stream ends with the page that asked for it. Otherwise
// each visit to the viewer would leave one more open request behind.
TEST_F(OpenConsoleTest, LeavingTheLogViewerClosesTheStream) {
  auto& registry = program().registry();
  // These count again at each call. The registry is shared by the whole suite and keeps what it
  // has seen, so the numbers only mean something against the two values taken before the viewer
  // opens.
  auto streams = [&] { return registry.SeenOn("GET", "/log/streamer").size(); };
  auto ended = [&] { return registry.StreamEnds().size(); };
  const size_t streamsBefore = streams();
  const size_t endedBefore = ended();

  Open("logs?service=registry");
  // Several lines, and not just one, show that the stream is running before it is replaced and
  // left.
  ASSERT_DONE(b().WaitFor(Count("#log-output .log-line") + " >= 3", "log lines").error());
  EXPECT_EQ(b().Execute(TextOf("#log-output .log-line"))->get<std::string>(), "line 0 of registry");
  EXPECT_EQ(ended(), endedBefore) << "the stream is open";

  // Streaming again keeps one stream per tab: the first ends as the second starts.
  ASSERT_DONE(b().Click(".toolbar .btn.primary"));
  // Both conditions are needed: two streams asked for in all, and exactly one of them ended. One
  // end too many would mean that the new stream was closed along with the old.
  ASSERT_TRUE(registry.WaitUntil([&] { return streams() == streamsBefore + 2 && ended() == endedBefore + 1; }, 30s))
      << streams() - streamsBefore << " streams asked, " << ended() - endedBefore << " ended";
  // The stream ended because the reader went away, not because the registry had finished sending.
  EXPECT_TRUE(registry.StreamEnds().back().clientLeft);

  const size_t streamsWhileOpen = streams();
  // Taken before the page is left, so an end that is not earlier than this cannot belong to the
  // first stream, which was replaced above.
  auto left = std::chrono::steady_clock::now();
  ASSERT_DONE(b().Execute("location.hash = '#/nodes'; return true;").error());
  ASSERT_TRUE(registry.WaitUntil([&] { return ended() == endedBefore + 2; }, 30s))
      << "the stream outlived the page: "
      << b().Execute("return location.hash + ' ' + document.body.textContent.slice(0, 200);")->dump();
  auto end = registry.StreamEnds().back();
  EXPECT_TRUE(end.clientLeft);
  EXPECT_GE(end.at, left);
  // Guards against a viewer that reconnects when its stream is cut off, which would look like a
  // proper end followed by a new request.
  EXPECT_EQ(streams(), streamsWhileOpen) << "no stream opened since";
}

// The race between a slow answer and a user who moves on: the viewer asks for its services first
// and opens a stream when they arrive, by which time another page may be shown.
TEST_F(OpenConsoleTest, ALogViewerLeftBeforeItsServicesArriveOpensNoStream) {
  auto& registry = program().registry();
  auto streams = [&] { return registry.SeenOn("GET", "/log/streamer").size(); };
  const size_t streamsBefore = streams();
  // The promise holds the scripted answer back until the test has left the page. The hook is kept
  // in a std::function, which has to be copyable, so it captures a shared_future. Its wait is
  // limited to 30 s so that the registry's thread gets free even if the test never releases it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  registry.Script("GET", "/log/services",
                  {Canned{.body = R"({"status":"OK","message":"","body":["registry"]})",
                          .before = [released] { released.wait_for(std::chrono::seconds(30)); }}});

  Open("logs?service=registry");
  ASSERT_TRUE(registry.WaitUntil([&] { return !registry.SeenOn("GET", "/log/services").empty(); }, 30s));
  ASSERT_DONE(b().Execute("location.hash = '#/nodes'; return true;").error());
  ASSERT_DONE(b().WaitFor(Exists("#node-list"), "the node list").error());
  // Released only after the node list is on the page, so the answer surely arrives at a viewer
  // that is no longer shown.
  release.set_value();
  // The services answer reaches the page that was left; give it the time to
  // act on it before looking.
  ASSERT_DONE(b().WaitFor("return performance.getEntriesByType('resource')"
                          ".some((e) => e.name.includes('log/services') && e.responseEnd > 0);",
                          "the services answer")
                  .error());
  // That nothing happens cannot be waited for as a condition, so this is a plain pause. If a
  // stream were opened it would be asked for in this time.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(streams(), streamsBefore) << "a stream opened for a page no longer shown";
  registry.ClearScript("GET", "/log/services");
}

// Takes the same kind of text through three ways it reaches the page: a node name in a table, the
// same name as an option of a select, and a service name that comes back inside streamed log
// lines.
TEST_F(OpenConsoleTest, UntrustedNamesAndLinesShowAsTextAndRunNothing) {
  Open("nodes");
  ASSERT_DONE(b().WaitFor("return [...document.querySelectorAll('#node-list .node-name')]"
                          ".some((e) => e.textContent === " + Quote(kMarkupNode) + ");",
                          "the node named like markup")
                  .error());
  ExpectNoScriptRan();

  Open("node-groups/attach");
  ASSERT_DONE(b().WaitFor("return [...document.querySelectorAll('#attach-form select[name=node] option')]"
                          ".some((e) => e.textContent === " + Quote(kMarkupNode) + ");",
                          "the node in the attach form")
                  .error());
  ExpectNoScriptRan();

  // The name holds spaces and characters such as '=', which have to be escaped to stay one query
  // value.
  Open("logs?service=" + platform::http::QueryEscape(kMarkupService));
  ASSERT_VALUE(line, b().WaitFor(TextOf("#log-output .log-line"), "a log line"));
  EXPECT_EQ(line, std::string("line 0 of ") + kMarkupService);
  ExpectNoScriptRan();
}

// Covers the status line at rest and the change to a failure while the page stays open.
TEST_F(OpenConsoleTest, StatusLineShowsTheControllerAndTheRegistryAndIsPolled) {
  Open("dashboard");
  ASSERT_VALUE(up, b().WaitFor(TextOf("#status .registry-up"), "the status line"));
  EXPECT_EQ(up, "OK");
  // The parts of the line are separate elements, so their texts follow each other without a space,
  // as in "OK" directly after the address. KOPA_VERSION is a string literal that the compiler
  // joins with its neighbours.
  EXPECT_EQ(b().Execute(TextOf("#status"))->get<std::string>(),
            "Controller " KOPA_VERSION "Registry " + program().registry().Url() + "OK");

  // The registry fails: the next poll, without a reload, shows it.
  program().registry().Script("GET", "/registry/status", {Canned{.status = 500, .body = "{}"}}, true);
  // The script holds its last answer, so it does not matter how many polls come before this looks.
  // The limit is 60 s because the change shows only with a poll.
  ASSERT_VALUE(down, b().WaitFor(TextOf("#status .registry-down"), "the registry shown down", 60s));
  EXPECT_EQ(down, "FAIL");
  // The registry is shared by the suite, and the held answer would keep every later test's status
  // line on FAIL.
  program().registry().ClearScript("GET", "/registry/status");
}

// Opens the pages one by one, each freshly loaded, and so finds a page that cannot draw itself
// even when no other test looks at it.
TEST_F(OpenConsoleTest, EveryPageOpensWithoutErrors) {
  // An instance is started first because the page of one instance needs an id that exists. The
  // answer is a list of ids, one for each instance started.
  ASSERT_VALUE(started, program().Call("POST", "/api/v1/vm", {{"vmid", "macos-15"}, {"name", "every-page"}}));
  ASSERT_EQ(started.size(), 1u) << started;
  const std::string id = started[0];
  ExpectPagesOpen({
      {"dashboard", "Dashboard"},
      {"nodes", "Nodes"},
      {"instances", "Instances"},
      {"instances/" + id, "Instance " + id},
      {"instances/new", "New instance"},
      {"templates", "Templates"},
      {"distribution", "Template distribution"},
      {"node-groups", "Node groups"},
      {"node-groups/new", "New node group"},
      {"node-groups/attach", "Attach nodes to groups"},
      {"api-keys", "API keys"},
      {"configuration", "Configuration"},
      {"logs", "Log viewer"},
      {"central-logs", "Centralized logs"},
      {"central-logs/view?file=mac-1%2Fagent.log", "Central log: mac-1/agent.log"},
  });
  // Looks at the navigation of the page opened last.
  EXPECT_FALSE(Offered("permission-groups")) << "no permission groups without authentication";
}

TEST_F(OpenConsoleTest, ScreenshotsOfTheDashboardAndNodes) {
  // Without this the pictures could be taken before the nodes have reported their groups.
  ASSERT_TRUE(GroupsReported());
  Open("dashboard");
  ASSERT_DONE(b().WaitFor(Exists("#dashboard[data-drawn-at] svg"), "the charts").error());
  // At least one ring segment has to be there, or the picture would show charts without data.
  EXPECT_GT(b().Execute(Count("#dashboard svg path.segment"))->get<int>(), 0);
  Screenshot("dashboard");
  Open("nodes");
  ASSERT_DONE(b().WaitFor(Exists("#node-list tbody tr"), "the node list").error());
  Screenshot("nodes");
}

// Starting is not harmless to repeat, since each request makes instances, so the button must be
// locked from the first click until the answer is there.
TEST_F(OpenConsoleTest, ADoubleClickOnStartSendsOneRequestAndShowsItWorking) {
  Open("instances/new");
  ASSERT_DONE(b().WaitFor(Count("#start-form select[name=vmid] option") + " === 3", "the form").error());
  // The start requests are held until the test lets them go, as a long
  // batch would hold them.
  ASSERT_DONE(b().Execute("window.posted = 0; window.held = new Promise((go) => { window.release = go; });"
                          "const send = window.fetch; window.fetch = (url, init) => {"
                          "  if (!init || init.method !== 'POST') return send(url, init);"
                          "  window.posted += 1; return window.held.then(() => send(url, init)); };"
                          "return true;")
                  .error());
  for (auto [name, value] : {std::pair{"vmid", "macos-15"}, {"count", "2"}, {"name", "double-click"}}) {
    ASSERT_VALUE(set, b().Execute(SetField(std::string("#start-form [name=") + name + "]", value)));
    ASSERT_EQ(set, value) << name;
  }
  // Both clicks happen in one script, so no answer can arrive between them. The count is read in
  // the same run, which also requires that the first click calls fetch at once. A disabled button
  // ignores click(), so locking it in the first click's handler is enough.
  ASSERT_VALUE(posted, b().Execute("const start = document.querySelector('#start-form button[type=submit]');"
                                   "start.click(); start.click(); return window.posted;"));
  EXPECT_EQ(posted, 1) << "the second click sent the batch again";
  // The held request is still waiting, so the form has to be locked and say "Starting…" for as
  // long as that lasts.
  EXPECT_TRUE(b().Execute("return document.querySelector('#start-form button[type=submit]').disabled;")->get<bool>());
  EXPECT_EQ(b().Execute(TextOf("#start-form .notice"))->get<std::string>(), "Starting…");

  ASSERT_DONE(b().Execute("window.release(); return true;").error());
  ASSERT_VALUE(done, b().WaitFor("const t = document.querySelector('#start-form .notice').textContent;"
                                 "return t !== 'Starting…' && t;",
                                 "the start's answer"));
  // The link to the list is part of the notice, so its text follows in the same string. The number
  // comes from the count of 2 in the form.
  EXPECT_EQ(done, "2 started. Show instances");
  EXPECT_FALSE(b().Execute("return document.querySelector('#start-form button[type=submit]').disabled;")->get<bool>());
  // Asked again after the answer, in case the second click was only put off and sent later.
  EXPECT_EQ(b().Execute("return window.posted;")->get<int>(), 1);
  ASSERT_VALUE(instances, program().Call("GET", "/api/v1/vm"));
  int started = 0;
  // Counts by prefix, so it holds however the names of a batch are told apart after
  // "double-click". Two requests of two would make this 4.
  for (const Json& e : instances) started += e.value("name", "").rfind("double-click", 0) == 0 ? 1 : 0;
  EXPECT_EQ(started, 2);
}

// Looks at forms of three pages. In each case the save must be refused, the message must stand
// beside the buttons, and the fields must still hold what was typed.
TEST_F(OpenConsoleTest, ARefusedSaveKeepsWhatWasTypedAndShowsTheErrorBesideIt) {
  ASSERT_VALUE(started, program().Call("POST", "/api/v1/vm", {{"vmid", "macos-15"}, {"name", "edit-me"}}));
  ASSERT_EQ(started.size(), 1u) << started;
  // One refused save. The strings in typed are applied in order, and afterwards the same list is
  // used to check that each field kept its value.
  struct Case {
    std::string fragment;
    std::string form;
    std::string add;  // a button to click first, if any
    std::vector<std::pair<std::string, std::string>> typed;  // fields by selector within the form
    std::string error;
  };
  // The number cases fail for different reasons: "forty-two" is no number at all;
  // 12345678901234567890 lies above 2^53 = 9007199254740992, where a double can no longer hold
  // each whole number and would turn it into 12345678901234567168; 1e400 lies beyond the largest
  // double, about 1.8e308. The instance starts without metadata, so the selectors .meta-key and
  // .meta-value find the one row that the case adds.
  const std::vector<Case> cases = {
      {"instances/" + started[0].get<std::string>(),
       "#content form",
       ".meta-add",
       {{"[name=name]", "renamed"}, {".meta-key", "ticket"}, {".meta-value", "forty-two"}, {".meta-type", "number"}},
       "metadata \"ticket\": not a number: forty-two"},
      {"instances/" + started[0].get<std::string>(),
       "#content form",
       ".meta-add",
       {{".meta-key", "serial"}, {".meta-value", "12345678901234567890"}, {".meta-type", "number"}},
       "metadata \"serial\": 12345678901234567890 is a whole number of 2^53 or more, which a number cannot keep "
       "exactly; keep it as text"},
      {"instances/" + started[0].get<std::string>(),
       "#content form",
       ".meta-add",
       {{".meta-key", "inf"}, {".meta-value", "1e400"}, {".meta-type", "number"}},
       "metadata \"inf\": 1e400 is too large for a number; keep it as text"},
      {"configuration",
       "#settings-form",
       "",
       {{"[name=EventLogUrl]", "ftp://x"}},
       "invalid value \"ftp://x\" for EventLogUrl: an absolute http or https URL without user information is required"},
      {"node-groups/new",
       "#group-form",
       "",
       {{"[name=name]", "   "}, {"[name=description]", "kept"}},
       "group name is empty or blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fragment);
    // A fresh load for each case, so rows added and values typed for the case before are gone.
    Open(c.fragment);
    ASSERT_DONE(b().WaitFor(Exists(c.form + " button[type=submit]"), "the form").error());
    if (!c.add.empty()) ASSERT_DONE(b().Click(c.form + " " + c.add));
    for (const auto& [field, value] : c.typed) ASSERT_DONE(b().Execute(SetField(c.form + " " + field, value)).error());
    ASSERT_DONE(b().Click(c.form + " button[type=submit]"));
    ASSERT_VALUE(error, b().WaitFor(TextOf(c.form + " .form-actions .error"), "the error beside the form"));
    EXPECT_EQ(error, c.error);
    // Reads the value property in the page that showed the error, without reloading. A form
    // redrawn from the stored record would give the old values here.
    for (const auto& [field, value] : c.typed) {
      EXPECT_EQ(b().Execute("return document.querySelector(" + Quote(c.form + " " + field) + ").value;")
                    ->get<std::string>(),
                value)
          << field;
    }
  }
  // The refusals must also have stored nothing: the configuration is still empty, and no group has
  // the description typed in the last case. The configuration is shared by the suite, so a test
  // that stores settings has to take them back.
  EXPECT_EQ(program().Call("GET", "/api/v1/config")->dump(), "{}");
  ASSERT_VALUE(groups, program().Call("GET", "/api/v1/group"));
  for (const Json& g : groups) EXPECT_NE(g.value("description", ""), "kept") << g;
}

// Checks that the page refreshes while it is shown, and that the refreshing stops when it is left.
TEST_F(OpenConsoleTest, TheInstancePageUpdatesItselfWhileShown) {
  ASSERT_VALUE(started, program().Call("POST", "/api/v1/vm", {{"vmid", "macos-15"}, {"name", "watched"}}));
  ASSERT_EQ(started.size(), 1u) << started;
  const std::string id = started[0];
  // Gives the error's text in place of a state when the call fails, so the message of a failed
  // wait tells what went wrong.
  auto state = [&] {
    auto vm = program().Call("GET", "/api/v1/vm?id=" + id);
    return vm.ok() ? vm->value("instance_state", "") : vm.error().Message();
  };
  // Waits for a settled state first. Otherwise the page could go through earlier states while the
  // badge is read.
  ASSERT_TRUE(testing::Eventually([&] { return state() == "Started"; }, 60s)) << state();
  Open("instances/" + id);
  ASSERT_VALUE(shown, b().WaitFor(TextOf("#content dl.details .badge"), "the instance's state"));
  EXPECT_EQ(shown, "Started");
  Screenshot("instance");
  // What the page asks for from here on.
  ASSERT_DONE(b().Execute("window.asked = []; const send = window.fetch;"
                          "window.fetch = (url, init) => { window.asked.push(String(url)); return send(url, init); };"
                          "return true;")
                  .error());

  ASSERT_DONE(program().Call("DELETE", "/api/v1/vm", {{"id", id}}).error());
  ASSERT_TRUE(testing::Eventually([&] { return state() == "Terminated"; }, 60s)) << state();
  // Nothing in the browser is clicked or loaded here, so only the page's own refreshing can bring
  // the new state. The limit leaves room for several rounds.
  ASSERT_VALUE(updated, b().WaitFor("const e = document.querySelector('#content dl.details .badge');"
                                    "return e && e.textContent === 'Terminated' && e.textContent;",
                                    "the page showing the instance terminated", 90s));
  EXPECT_EQ(b().Execute(Exists("#content dl.details .badge.state-terminated"))->get<bool>(), true);

  // Left, the page is no longer asked for: two status polls pass without it.
  ASSERT_DONE(b().Execute("location.hash = '#/nodes'; window.asked = []; return true;").error());
  // The status line is polled on every page, so its requests serve as a clock: after two of them a
  // page still refreshing would have asked again. The list was emptied in the same script that
  // left the page, so requests made before leaving do not count.
  ASSERT_DONE(b().WaitFor("return window.asked.filter((u) => u.includes('api/v1/status')).length >= 2;",
                          "two status polls after leaving", 90s)
                  .error());
  EXPECT_EQ(b().Execute("return window.asked.filter((u) => u.includes('api/v1/vm')).length;")->get<int>(), 0);
}

// The page of an instance that does not exist still offers the button, and the controller's own
// words have to reach the operator.
TEST_F(OpenConsoleTest, TerminatingAnUnknownInstanceShowsWhatTheControllerSaid) {
  Open("instances/no-such-instance");
  ASSERT_DONE(b().WaitFor(TextOf("#content p.error"), "the page of an instance that is not there").error());
  // A real confirm() would stop the page until someone answers it. The replacement belongs to the
  // loaded page, so it is put in after Open and before the click.
  ASSERT_DONE(b().Execute(kConfirmAll).error());
  ASSERT_DONE(b().Click(".page-header .btn.danger"));
  ASSERT_VALUE(said, b().WaitFor(TextOf("#content > div > .notice"), "the termination's answer"));
  EXPECT_EQ(said, "Instance was not found");
  EXPECT_FALSE(b().Execute(Exists("#content .notice .ok"))->get<bool>()) << "no success shown";
}

// Without API keys on the controller only the registry's kind is offered, and its answer holds no
// private key to show. The counterpart is AControllerKeyShowsItsPrivateKeyOnce.
TEST_F(OpenConsoleTest, ARegistryKeyShowsNoPrivateKey) {
  Open("api-keys");
  ASSERT_DONE(b().WaitFor(Exists("#keys-registry"), "the key lists").error());
  ASSERT_DONE(b().Click(".page-header .btn.primary"));
  ASSERT_DONE(b().WaitFor(Exists("#content form"), "the key form").error());
  EXPECT_EQ(b().Execute(Count("#content form select[name=kind] option"))->get<int>(), 1) << "only the registry keeps keys";
  for (auto [name, value] : {std::pair{"id", "ci-registry"}, {"ttl", "3600"}}) {
    ASSERT_DONE(b().Execute(SetField(std::string("#content form [name=") + name + "]", value)).error());
  }
  ASSERT_DONE(b().Click("#content form button[type=submit]"));
  // Waits for the key to be in the list first, so the checks that follow look at the page after
  // the creation has been dealt with.
  ASSERT_DONE(b().WaitFor("return document.querySelector('#keys-registry').textContent.includes('ci-registry');",
                          "the new key in the list")
                  .error());
  EXPECT_EQ(b().Execute(TextOf("#content > div > .notice"))->get<std::string>(), "Key created.");
  EXPECT_FALSE(b().Execute(Exists("#content textarea[readonly]"))->get<bool>());
  // Looks for the label as well as the field, so an empty private key box under its heading would
  // be found too.
  EXPECT_EQ(b().Execute(TextOf("#content"))->get<std::string>().find("Private key"), std::string::npos);
}

TEST_F(OpenConsoleTest, TheAttachFormShowsANodesGroupsAndRefusesNoChange) {
  // The ticks come from the groups that nodes report, so the form is opened only after all nine
  // members have done so.
  ASSERT_TRUE(GroupsReported());
  Open("node-groups/attach");
  ASSERT_DONE(b().WaitFor(Exists("#attach-form input[type=checkbox]"), "the attach form").error());
  // Counts the attach requests from here on. The select reacts to change and not to input, so
  // SetField would not do; the event is sent by hand.
  ASSERT_DONE(b().Execute("window.sent = 0; const send = window.fetch;"
                          "window.fetch = (url, init) => { if (String(url).includes('node/group')) window.sent += 1;"
                          "  return send(url, init); };"
                          "const node = document.querySelector('#attach-form select[name=node]'); node.value = 'sim-7';"
                          "node.dispatchEvent(new Event('change')); return true;")
                  .error());
  ASSERT_VALUE(ticked, b().Execute("return [...document.querySelectorAll('#attach-form input:checked')]"
                                   ".map((e) => e.parentNode.textContent);"));
  // Node 7 is the first of the three in "build", so that box alone is ticked.
  EXPECT_EQ(ticked, Json({"build"}));
  ASSERT_DONE(b().Click("#attach-form button[type=submit]"));
  ASSERT_VALUE(refused, b().WaitFor(TextOf("#attach-form .error"), "the refusal"));
  EXPECT_EQ(refused, "tick a group the node is not in");
  // The refusal comes from the form itself, before any request: the group ticked is one the node
  // is in already.
  EXPECT_EQ(b().Execute("return window.sent;")->get<int>(), 0) << "nothing to attach was sent";
}

// The editor shows every value in a text field, so each save could turn the text "42" into a
// number or the number 7 into text. One instance goes through a rename, a removal, an addition and
// another rename, and after each step the stored metadata is compared with a local copy changed in
// the same way.
TEST_F(OpenConsoleTest, SavingAnInstanceKeepsItsMetadataAsItWas) {
  // Texts that read like numbers and booleans, a key holding "=", a number
  // and a boolean.
  Json metadata = {{"version", "1.10"}, {"ci", "true"}, {"ticket", "42"}, {"k=v", "x"},
                   {"owner", "qa"},     {"count", 7},   {"fast", true}};
  ASSERT_VALUE(started, program().Call("POST", "/api/v1/vm",
                                       {{"vmid", "macos-15"}, {"name", "meta-before"}, {"metadata", metadata}}));
  ASSERT_EQ(started.size(), 1u) << started;
  const std::string id = started[0];
  auto stored = [&] {
    auto vm = program().Call("GET", "/api/v1/vm?id=" + id);
    return vm.ok() ? *vm : Json(vm.error().Message());
  };
  // Makes sure that the starting point is right, so that a later difference can be put down to the
  // editor.
  ASSERT_EQ(stored()["metadata"], metadata);
  const std::string form = "#content form";
  auto rename = [&](const std::string& name) { return b().Execute(SetField(form + " [name=name]", name)).error(); };
  // Gives the outcome, or the text of the error when the click or the wait failed, so that one
  // EXPECT_EQ at the caller covers all cases and prints the reason.
  auto save = [&] {
    auto clicked = b().Click(form + " button[type=submit]");
    if (!clicked.ok()) return Json(clicked.Message());
    auto outcome = b().WaitFor(FormOutcome(form), "the save's outcome");
    return outcome.ok() ? *outcome : Json(outcome.error().Message());
  };

  // A rename alone: every value stays as it was, byte for byte.
  Open("instances/" + id);
  ASSERT_DONE(b().WaitFor(Exists(form + " button[type=submit]"), "the edit form").error());
  ASSERT_DONE(rename("meta-after"));
  EXPECT_EQ(save(), "Saved.");
  EXPECT_EQ(stored()["name"], "meta-after");
  // Compares the written text and not only the values, because JSON numbers such as 7 and 7.0
  // count as equal when compared as values but are written differently.
  EXPECT_EQ(stored()["metadata"].dump(), metadata.dump());
  ASSERT_DONE(b().WaitFor("return document.querySelector('#content dl.details').textContent.includes('meta-after');",
                          "the page showing the new name")
                  .error());
  Screenshot("instance-renamed-form");
  // The first picture shows the form where the click left it, the second the top of the page with
  // the details.
  ASSERT_DONE(b().Execute("window.scrollTo(0, 0); return true;").error());
  Screenshot("instance-renamed");

  // A removed entry removes its key.
  ASSERT_DONE(b().Execute("[...document.querySelectorAll('#content form .metadata-row')]"
                          "  .find((r) => r.querySelector('.meta-key').value === 'owner')"
                          "  .querySelector('.meta-remove').click(); return true;")
                  .error());
  EXPECT_EQ(save(), "Saved.");
  // The local copy follows the edit made in the page, so the next comparison expects the key to be
  // gone and the rest untouched.
  metadata.erase("owner");
  EXPECT_EQ(stored()["metadata"].dump(), metadata.dump());

  // A new entry whose value holds a line break and "=".
  ASSERT_DONE(b().Click(form + " .meta-add"));
  ASSERT_DONE(b().Execute(SetField(form + " .metadata-row:last-child .meta-key", "steps")).error());
  ASSERT_DONE(b().Execute(SetField(form + " .metadata-row:last-child .meta-value", "build\nrun=fast")).error());
  EXPECT_EQ(save(), "Saved.");
  // The field has to keep the line break, and the '=' in the value must not be taken as the end of
  // a key.
  metadata["steps"] = "build\nrun=fast";
  EXPECT_EQ(stored()["metadata"].dump(), metadata.dump());

  // With it, the instance can still be renamed, on a page opened afresh.
  Open("instances/" + id);
  ASSERT_DONE(b().WaitFor(Exists(form + " .metadata-row"), "the edit form").error());
  ASSERT_DONE(rename("meta-again"));
  // On a page loaded afresh the form is filled from the stored record, so this shows that a value
  // with a line break survives being read into the form and left alone.
  EXPECT_EQ(save(), "Saved.");
  EXPECT_EQ(stored()["name"], "meta-again");
  EXPECT_EQ(stored()["metadata"].dump(), metadata.dump());
}

// Another client changes the instance while its page is open: the
// operator's saves send only the rows the operator edited, so the other
// client's key and value stay, and a Save with nothing edited sends nothing,
// even after numbers typed in forms the controller gives back otherwise.
TEST_F(OpenConsoleTest, SavesSendOnlyWhatTheOperatorChanged) {
  // One key for the operator to edit, one for the other client to change, and one that nobody
  // touches.
  const Json metadata = {{"numstr", "C0"}, {"uni", "u0"}, {"count", 7}};
  ASSERT_VALUE(started, program().Call("POST", "/api/v1/vm",
                                       {{"vmid", "macos-15"}, {"name", "shared"}, {"metadata", metadata}}));
  ASSERT_EQ(started.size(), 1u) << started;
  const std::string id = started[0];
  const std::string form = "#instance-form";
  // Besides giving the outcome, this empties the notice afterwards. Two saves in a row both say
  // "Saved.", and the wait for the second would otherwise be met by the text of the first.
  auto save = [&] {
    auto clicked = b().Click(form + " button[type=submit]");
    if (!clicked.ok()) return Json(clicked.Message());
    auto outcome = b().WaitFor(FormOutcome(form), "the save's outcome");
    if (!outcome.ok()) return Json(outcome.error().Message());
    Json said = *outcome;
    // The next save's outcome is told apart from this one's.
    (void)b().Execute("document.querySelector(" + Quote(form + " .form-actions .notice") + ").textContent = '';");
    return said;
  };

  Open("instances/" + id);
  ASSERT_DONE(b().WaitFor(Exists(form + " .metadata-row"), "the edit form").error());
  ASSERT_DONE(b().Execute(RecordSent("PUT")).error());
  // Goes to the controller directly and not through the browser, so the page does not know of it
  // and the recorder does not see it. It names two keys and leaves out the others, which stay, as
  // the final check shows.
  ASSERT_DONE(program()
                  .Call("PUT", "/api/v1/vm?id=" + id,
                        {{"metadata", {{"added_by_other", "keep-me"}, {"uni", "other-changed-uni"}}}})
                  .error());

  ASSERT_DONE(b().Execute(SetMetadataValue(form, "numstr", "C1")).error());
  // Typed in spellings that do not come back: 1e3 is stored as 1000 and 1.10 as 1.1. If the form
  // compared the typed text with the stored value, it would take both rows as edited at every
  // later save.
  for (auto [key, value] : {std::pair{"thousand", "1e3"}, {"ratio", "1.10"}}) {
    ASSERT_DONE(b().Click(form + " .meta-add"));
    const std::string row = form + " .metadata-row:last-child ";
    ASSERT_DONE(b().Execute(SetField(row + ".meta-key", key)).error());
    ASSERT_DONE(b().Execute(SetField(row + ".meta-value", value)).error());
    ASSERT_DONE(b().Execute(SetField(row + ".meta-type", "number")).error());
  }
  EXPECT_EQ(save(), "Saved.");
  // Changes the same key again, so the second request has to measure the change against the first
  // save and not against the page as it was loaded. It must hold this key alone.
  ASSERT_DONE(b().Execute(SetMetadataValue(form, "numstr", "C2")).error());
  EXPECT_EQ(save(), "Saved.");
  // A third save with nothing edited since. No request may go out, and the record below
  // accordingly has two entries for three saves.
  EXPECT_EQ(save(), "Nothing changed.");
  Screenshot("instance-saved-twice");

  // The first request holds the edited row and the two added ones, the second only the row edited
  // since. "uni" and "count" are in neither: sending "uni" would put back "u0" over the other
  // client's value.
  EXPECT_EQ(b().Execute("return window.sent;")->dump(),
            Json::array({{{"metadata", {{"numstr", "C1"}, {"thousand", 1000}, {"ratio", 1.1}}}},
                         {{"metadata", {{"numstr", "C2"}}}}})
                .dump());
  ASSERT_VALUE(vm, program().Call("GET", "/api/v1/vm?id=" + id));
  // The outcome of all three writers: the operator's last value, the other client's change and new
  // key, and the untouched number.
  EXPECT_EQ(vm["metadata"], Json({{"numstr", "C2"},
                                  {"uni", "other-changed-uni"},
                                  {"count", 7},
                                  {"added_by_other", "keep-me"},
                                  {"thousand", 1000},
                                  {"ratio", 1.1}}));
}

// The same on the configuration page: a setting another client stored
// while the page was open stays through the operator's saves.
TEST_F(OpenConsoleTest, ASettingsSaveSendsOnlyWhatTheOperatorChanged) {
  const std::string form = "#settings-form";
  // Any well-formed address would serve; the registry's own event receiver is used, so events sent
  // there find someone to take them.
  const std::string eventLog = program().registry().Url() + "/log/event";
  Open("configuration");
  ASSERT_DONE(b().WaitFor(Exists(form + " [name=RemoteRegistryAddress]"), "the settings form").error());
  ASSERT_DONE(b().Execute(RecordSent("POST")).error());
  // Stored behind the open page's back, after the form was filled, so the form still shows this
  // setting as empty. A save of the whole form would wipe it out.
  ASSERT_DONE(program().Call("POST", "/api/v1/config", {{"EventLogUrl", eventLog}}).error());

  ASSERT_DONE(b().Execute(SetField(form + " [name=RemoteRegistryAddress]", program().registry().Url())).error());
  ASSERT_DONE(b().Click(form + " button[type=submit]"));
  ASSERT_VALUE(saved, b().WaitFor(FormOutcome(form), "the save's outcome"));
  EXPECT_EQ(saved, "Settings saved.");
  // Emptied so that the next wait cannot be met by the first save's "Settings saved.".
  ASSERT_DONE(b().Execute("document.querySelector('#settings-form .notice').textContent = ''; return true;").error());
  ASSERT_DONE(b().Click(form + " button[type=submit]"));
  ASSERT_VALUE(again, b().WaitFor(FormOutcome(form), "the second save's outcome"));
  EXPECT_EQ(again, "Nothing changed.");
  Screenshot("settings-saved-twice");

  // One entry for two clicks, and in it only the field that was typed into.
  EXPECT_EQ(b().Execute("return window.sent;")->dump(),
            Json::array({{{"RemoteRegistryAddress", program().registry().Url()}}}).dump());
  ASSERT_VALUE(settings, program().Call("GET", "/api/v1/config"));
  EXPECT_EQ(settings.value("EventLogUrl", ""), eventLog) << settings;
  // The controller is shared by the suite, and the test of refused saves expects a configuration
  // without settings.
  ASSERT_DONE(program().Call("POST", "/api/v1/config", {{"EventLogUrl", ""}, {"RemoteRegistryAddress", ""}}).error());
}

// A group whose fallback names no group (deleted since): the list and the
// form show the id as such, and an edit of the description keeps it.
TEST_F(OpenConsoleTest, AFallbackThatNamesNoGroupIsShownAndKept) {
  // Group ids are chosen by the controller, so "g-build" is the id of no group here, although
  // there is one named "build".
  ASSERT_VALUE(group, program().Call("POST", "/api/v1/group",
                                     {{"name", "orphaned"}, {"description", ""}, {"fallback_group_id", "g-build"}}));
  const std::string id = group["id"];
  Open("node-groups");
  // The fourth cell holds the fallback. The row is found by its first cell's exact text, as the
  // suite has other groups in the list.
  ASSERT_VALUE(row,
               b().WaitFor("const r = [...document.querySelectorAll('#group-list tbody tr')]"
                           "  .find((e) => e.cells[0].textContent === 'orphaned'); return r && r.cells[3].textContent;",
                           "the group in the list"));
  EXPECT_EQ(row, "g-build (no such group)");
  ASSERT_DONE(b().WaitFor(ClickInRow("orphaned", "Edit"), "the group's edit form").error());
  const std::string form = "#content form.inline-form";
  // A select can only hold a value for which it has an option, so the form needs one for the
  // unknown id. Without it the field would read as empty, and saving the description would drop
  // the fallback.
  ASSERT_VALUE(shown, b().WaitFor("const s = document.querySelector(" + Quote(form + " [name=fallback_group_id]") +
                                      "); return s && s.selectedOptions[0].textContent;",
                                  "the fallback shown"));
  EXPECT_EQ(shown, "g-build (no such group)");
  ASSERT_DONE(b().Execute(SetField(form + " [name=description]", "runs when build is full")).error());
  Screenshot("group-unknown-fallback");
  ASSERT_DONE(b().Click(form + " button[type=submit]"));
  ASSERT_VALUE(said, b().WaitFor(TextOf("#content > div > .notice"), "the save"));
  EXPECT_EQ(said, "Group saved.");
  ASSERT_VALUE(groups, program().Call("GET", "/api/v1/group"));
  // Picks the group by its id. If it were not in the list, stored would stay null and both
  // comparisons would fail.
  Json stored;
  for (const Json& g : groups) {
    if (g["id"] == id) stored = g;
  }
  EXPECT_EQ(stored["description"], "runs when build is full") << groups;
  EXPECT_EQ(stored["fallback_group_id"], "g-build") << groups;
}

// Lines that come while the viewer is paused, more than it holds: on resume
// the gap is marked at the top, before the newest lines it kept, and the
// mark stays there while later lines push older ones out.
TEST_F(OpenConsoleTest, APausedLogThatDroppedLinesMarksTheGap) {
  // Two halves of the same size: 8,000 lines while paused, then 100 long
  // ones once the test lets them go.
  std::string held, later;
  // Lines of 5 characters, the number and a line break; together 78,890 bytes, as the numbers take
  // 30,890 and the rest 48,000.
  for (int i = 0; i < 8000; ++i) held += "line " + std::to_string(i) + "\n";
  for (int i = 0; i < 100; ++i) {
    std::string line = "line " + std::to_string(8000 + i) + " ";
    // What is left of the second half after this line's own text and line break. Each line takes
    // an even share of it as padding, and the last takes all that remains, so the total comes out
    // exact. The first line has room for 78,879 characters and takes 788 of them.
    const size_t room = held.size() - later.size() - line.size() - 1;
    later += line + std::string(i < 99 ? room / (100 - i) : room, 'x') + "\n";
  }
  ASSERT_EQ(later.size(), held.size());
  std::promise<void> resumed;
  // Shared so that the hook can be copied; its wait is bounded, so the registry does not hang on a
  // test that failed early.
  std::shared_future<void> more = resumed.get_future().share();
  program().registry().Script(
      "GET", "/log/streamer",
      {Canned{.body = held + later, .contentType = "text/plain", .pieces = 2, .beforePiece = [more] {
                more.wait_for(std::chrono::seconds(60));
              }}});
  Open("logs");
  ASSERT_DONE(b().WaitFor(Exists(".toolbar select[name=service]"), "the service list").error());
  // What the viewer has taken in of the stream: its lines are handled as
  // soon as they are decoded.
  ASSERT_DONE(b().Execute("window.decoded = 0; const decode = TextDecoder.prototype.decode;"
                          "TextDecoder.prototype.decode = function (...args) {"
                          "  const text = decode.apply(this, args); window.decoded += text.length; return text; };"
                          "return true;")
                  .error());
  // Finds a toolbar button by its exact label, since one button may change its label between
  // "Pause" and "Resume".
  auto clickButton = [&](const std::string& label) {
    return b().Execute("const e = [...document.querySelectorAll('.toolbar .btn')].find((b) => b.textContent === " +
                       Quote(label) + "); e.click(); return true;");
  };
  // Waits until the last line shown begins with last, then gives the number of lines and the first
  // two. The three are read in one run of the script, so they belong to the same moment.
  auto shownLines = [&](const std::string& last) {
    return b().WaitFor(
        "const l = [...document.querySelectorAll('#log-output .log-line')];"
        "return l.length && l[l.length - 1].textContent.startsWith(" +
            Quote(last) +
            ") &&"
            "  [l.length, l[0].textContent, l[1].textContent];",
        "the lines up to " + last);
  };
  // Paused before the stream is started, so that none of the lines is shown on arrival and all
  // 8,000 go into what the viewer keeps while paused.
  ASSERT_DONE(clickButton("Pause").error());
  ASSERT_DONE(clickButton("Stream").error());
  // Counts characters decoded. The lines are plain ASCII, so that equals the size in bytes, and
  // the first half has been taken in once the count reaches it.
  auto taken = b().WaitFor("return window.decoded >= " + std::to_string(held.size()) + ";", "the lines held");
  // If the wait failed, the second half is let go before the assertion ends the test, so the
  // registry's thread does not stay behind.
  if (!taken.ok()) resumed.set_value();
  ASSERT_DONE(taken.error());
  EXPECT_EQ(b().Execute(Count("#log-output .log-line"))->get<int>(), 0) << "nothing shown while paused";
  ASSERT_DONE(clickButton("Resume").error());
  // The result is kept and judged only after the second half has been released, so a failure here
  // does not leave the registry waiting.
  auto onResume = shownLines("line 7999");
  resumed.set_value();
  ASSERT_VALUE(first, onResume);
  EXPECT_EQ(first, Json({5000, "… 3001 lines not kept while paused …", "line 3001"}));
  // The blank after the number is part of the long lines' text.
  ASSERT_VALUE(after, shownLines("line 8099 "));
  // A hundred more lines push out a hundred: the newest 4,999 now run from 3101 to 8099. The mark
  // still says 3001, since it counts only what was lost while paused and not what later lines push
  // out.
  EXPECT_EQ(after, Json({5000, "… 3001 lines not kept while paused …", "line 3101"}));
  // The mark is the first line, and the viewer is at its end after streaming, so it is scrolled up
  // for the picture.
  ASSERT_DONE(b().Execute("document.querySelector('#log-output').scrollTop = 0; return true;").error());
  Screenshot("log-gap");
}

// The registry's side of a live stream breaks off: the viewer says the
// stream ended with an error, and shows nothing the controller made up.
TEST_F(OpenConsoleTest, ABrokenLogStreamEndsAsAnError) {
  // The registry dies once the page shows the lines it sent.
  std::promise<void> shown;
  std::shared_future<void> cut = shown.get_future().share();
  // The hook holds the break back until the test has seen both lines. Were the connection cut at
  // once, the page could get the error before the lines.
  program().registry().Script("GET", "/log/streamer",
                              {Canned{.body = "line a\nline b\n", .contentType = "text/plain", .cutOff = [cut] {
                                        cut.wait_for(std::chrono::seconds(60));
                                      }}});
  Open("logs?service=registry");
  // Kept without asserting yet, so that the registry is released on the next line whether the
  // lines came or not.
  auto lines = b().WaitFor(Count("#log-output .log-line") + " === 2", "the lines sent");
  shown.set_value();
  ASSERT_DONE(lines.error());
  ASSERT_VALUE(state, b().WaitFor("const t = document.querySelector('#stream-state');"
                                  "return t && !t.textContent.startsWith('streaming') && t.textContent;",
                                  "the stream's end"));
  // What follows the colon depends on the browser, so only the beginning is compared. A stream
  // that ended normally would not have this wording.
  EXPECT_EQ(state.get<std::string>().rfind("stream ended: ", 0), 0u) << state;
  ASSERT_VALUE(shownLines, b().Execute("return [...document.querySelectorAll('#log-output .log-line')]"
                                       ".map((e) => e.textContent);"));
  // Just the two lines the registry sent. An error text written into the stream on its way would
  // show up as a third.
  EXPECT_EQ(shownLines, Json({"line a", "line b"}));
  Screenshot("log-stream-broken");
}

TEST_F(OpenConsoleTest, NoSuccessStaysBesideARefusal) {
  // Each case first makes a valid change and then an invalid one on the same form. The first is
  // refused for a name of blanks, the second for a word where a whole number is needed.
  const std::vector<Refusal> cases = {
      {.fragment = "node-groups",
       .open = ClickInRow("ci", "Edit"),
       .form = "#content form.inline-form",
       .accepted = {{"description", "continuous integration"}},
       .refused = {{"name", "   "}},
       .success = "Group saved.",
       .refusal = "group name is empty or blank"},
      {.fragment = "nodes",
       .open = ClickInRow("mac-sim-2", "Configure"),
       .form = "#content form.node-config",
       .accepted = {{"max_vm_count", "2"}},
       .refused = {{"max_vm_count", "two"}},
       .success = "Configuration of mac-sim-2 sent.",
       .refusal = "max_vm_count: not a whole number: two"},
  };
  for (const Refusal& c : cases) ExpectNoSuccessBesideARefusal(c);
}

TEST_F(OpenConsoleTest, GroupsNamedAlikeReadWholeOnTheDashboard) {
  // The names differ only in their last character, so a label cut short would make the two rows
  // look the same.
  const std::vector<std::string> names = {"build-farm-arm64-a", "build-farm-arm64-b"};
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_VALUE(group, program().Call("POST", "/api/v1/group", {{"name", names[i]}, {"description", ""}}));
    // Nodes 4 and 5, one for each name. They are in "ci" already and simply get a second group, so
    // the count in GroupsReported stays right.
    ASSERT_DONE(program()
                    .Call("POST", "/api/v1/node/group",
                          {{"group_ids", {group["id"]}}, {"node_ids", {"sim-" + std::to_string(4 + i)}}})
                    .error());
  }
  Open("dashboard");
  // Each group's row, once its node reports it.
  ASSERT_VALUE(labels, b().WaitFor("const rows = [...document.querySelectorAll('#dashboard .bar-row')];"
                                   "return ['build-farm-arm64-a', 'build-farm-arm64-b'].every((n) =>"
                                   "  rows.some((r) => r.title.startsWith(n + ': ') && !r.title.endsWith('of 0'))) &&"
                                   "  [...document.querySelectorAll('#dashboard .bar-label')].map((e) => {"
                                   "    const r = e.getBoundingClientRect(), card = e.closest('.card').getBoundingClientRect();"
                                   "    return [e.textContent, parseFloat(getComputedStyle(e).fontSize),"
                                   "            r.left >= card.left && r.right <= card.right]; });",
                                   "the two groups' capacity", 90s));
  // For each label the script gave the text, the font size in pixels and whether it lies inside
  // its card from left to right. All three matter: a long name could be made to fit by cutting it,
  // by shrinking it or by letting it hang over the edge.
  std::set<std::string> shown;
  for (const Json& label : labels) {
    shown.insert(label[0].get<std::string>());
    EXPECT_GE(label[1].get<double>(), 12) << label;
    EXPECT_TRUE(label[2].get<bool>()) << label << " reaches out of its card";
  }
  for (const auto& name : names) EXPECT_TRUE(shown.count(name)) << name << " is not shown whole: " << labels;
  Screenshot("dashboard-similar-groups");
}

TEST_F(OpenConsoleTest, EveryTextAndStateColourReadsAgainstItsBackground) {
  ASSERT_VALUE(started, program().Call("POST", "/api/v1/vm", {{"vmid", "macos-15"}, {"name", "colours"}}));
  ASSERT_EQ(started.size(), 1u) << started;
  const std::vector<std::string> pages = {"dashboard",    "nodes",       "instances",
                                          "instances/" + started[0].get<std::string>(),
                                          "templates",    "distribution", "node-groups",
                                          "node-groups/attach", "api-keys", "configuration",
                                          "logs?service=registry", "central-logs"};
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    Open(page);
    // The status line has to be filled too, since its texts and its coloured dot are measured
    // along with the page.
    ASSERT_DONE(b().WaitFor("return !document.querySelector('#content').textContent.includes('Loading…') && "
                            "!document.querySelector('#status').textContent.includes('status…');",
                            "the page")
                    .error());
    // The dashboard is used to show what the test fleet does not bring about by itself. The
    // samples are built with the console's own modules, so they get the same classes and styles as
    // the real ones.
    if (page == "dashboard") {
      ASSERT_DONE(b().WaitFor(Exists("#dashboard[data-drawn-at] .bar-row, #dashboard[data-drawn-at] g"), "the charts")
                      .error());
      // Beside the page's own: the notices of an action's outcome, on the
      // page and in a card, and a ring of every state.
      ASSERT_DONE(b().Execute(R"JS(
        return Promise.all([import('/js/dom.js'), import('/js/ui.js'), import('/js/charts.js'), import('/js/fleet.js')])
          .then(([dom, ui, charts, fleet]) => {
            const notices = () => ['ok', 'error', 'info'].map((kind) => {
              const n = new ui.Notice();
              n[kind](`a notice (${kind})`);
              return n.el;
            });
            const ring = (states) => charts.drawDonut('states', states.map((state) => ({ state, count: 1 })));
            document.querySelector('#content > div').append(...notices(),
              dom.h('p', { class: 'error' }, 'an error on the page'),
              ui.card('Samples', ...notices(), dom.h('p', { class: 'error' }, 'an error in a card'),
                ring(fleet.NODE_STATES), ring(fleet.INSTANCE_STATES)));
            return true;
          });)JS")
                      .error());
    }
    ExpectReadableColours(page);
  }
}

TEST_F(OpenConsoleTest, EveryStateBadgeReadsAtLeastFourAndAHalfToOne) {
  Open("dashboard");
  // The script returns a promise, which WebDriver waits for before it gives the result. The badges
  // are made by the console's own function and put into the page, because computed colours exist
  // only for elements in the document.
  ASSERT_VALUE(badges, b().Execute(
                           "return Promise.all([import('/js/ui.js'), import('/js/fleet.js')]).then(([ui, fleet]) =>"
                           "  [...fleet.NODE_STATES, ...fleet.INSTANCE_STATES, 'Done', undefined].map((state) => {"
                           "    const badge = document.getElementById('content').appendChild(ui.stateBadge(state));"
                           "    const style = getComputedStyle(badge);"
                           "    return [badge.textContent, style.color, style.backgroundColor]; }));"));
  // Two of the 15 are 'Done' and a missing state, which leaves 13 from the two lists in fleet.js.
  // The number has to be changed along with those lists, and it keeps the loop below from passing
  // on an empty answer.
  ASSERT_EQ(badges.size(), 15u) << badges;
  for (const Json& badge : badges) {
    const double ratio = Contrast(badge[1], badge[2]);
    EXPECT_GE(ratio, 4.5) << badge[0].get<std::string>() << ": " << badge[1] << " on " << badge[2] << " is " << ratio;
  }
}

// A controller with authentication: the root token, the OpenID provider
// stand-in, and resource management, which keeps "groups" off.
class AuthConsoleTest : public ConsoleTest {
 protected:
  static constexpr char kRootToken[] = "root-token>?~1";  // the Base64 of ":" and it holds a '+'
  static constexpr char kClientSecret[] = "console-client-secret";

  // The order matters: the provider has to be running before the controller is started, because
  // its address goes into the controller's flags. The provider in turn needs the directory for its
  // log.
  static void SetUpTestSuite() {
    providerDir_ = std::make_unique<testing::TempDir>();
    provider_ = std::make_unique<testing::OidcStandin>(kClientSecret, providerDir_->path() + "/provider.log");
    ASSERT_TRUE(provider_->ok());
    // Resource management is on here, and with it the "groups" switch goes off, which the tests of
    // this suite rely on.
    StartProgram({.catalogue = kCatalogue,
                  .rootToken = kRootToken,
                  .flags = {"-oidc-provider-url=" + provider_->issuer(),
                            "-oidc-client-id=" + std::string(testing::OidcStandin::kClientId),
                            std::string("-oidc-client-secret=") + kClientSecret, "-oidc-display-name=Acme SSO",
                            "-enable-controller-authorization", "-enable-resource-management"}});
    if (!program_) return;
    Error simulated = program_->SimulateNodes(2);
    ASSERT_TRUE(simulated.ok()) << simulated.Message();
    // The provider's users are in "dev", which may list nodes, and of them
    // only sim-1, and do nothing else.
    auto group =
        program_->Call("POST", "/admin/v1/api/permission/group", {{"name", "dev"}, {"permissions", {"list_nodes"}}});
    ASSERT_TRUE(group.ok()) << group.error().Message();
    // The permission group alone would let its members list nodes. This entry names the one node,
    // by id, for which that holds.
    auto resources = program_->Call(
        "POST", "/admin/v1/api/permission/group/dev/resources",
        Json::array({{{"id", "sim-1"}, {"id_type", "id"}, {"type", "node"}, {"permissions", {"list"}}}}));
    ASSERT_TRUE(resources.ok()) << resources.error().Message();
  }
  static void TearDownTestSuite() {
    // Hides the base class's function, so it calls it first. The controller goes before the
    // provider it was told to use, and the directory with the provider's log goes last.
    ConsoleTest::TearDownTestSuite();
    provider_.reset();
    providerDir_.reset();
  }

  static inline std::unique_ptr<testing::TempDir> providerDir_;
  static inline std::unique_ptr<testing::OidcStandin> provider_;
};

TEST_F(AuthConsoleTest, RootTokenLoginRightAndWrongThenLogOff) {
  // Navigate and not Open, since Open waits for #content, which must not be there before the
  // login.
  ASSERT_DONE(b().Navigate(program().Url("/")));
  ASSERT_DONE(b().WaitFor(Exists("#token"), "the token field").error());
  EXPECT_FALSE(b().Execute(Exists("#content"))->get<bool>()) << "no page before the login";

  ASSERT_DONE(b().Type("#token", "wrong-token-00"));
  ASSERT_DONE(b().Click("#login"));
  ASSERT_VALUE(refused, b().WaitFor(TextOf("#login-notice"), "the refusal"));
  EXPECT_EQ(refused, "Wrong auth token");
  // A stored wrong login would be sent with every later request, so both cookies have to be
  // missing after the refusal.
  EXPECT_TRUE(Cookie("basic").is_null()) << "a refused token is not kept";
  EXPECT_TRUE(Cookie("superUser").is_null());

  // Type adds to what the field holds, and the refused token is still in it.
  ASSERT_DONE(b().Execute(SetField("#token", "")).error());
  ASSERT_DONE(b().Type("#token", kRootToken));
  ASSERT_DONE(b().Click("#login"));
  ASSERT_VALUE(nodes, b().WaitFor(TextOf("#dashboard[data-drawn-at] .card h2"), "the dashboard"));
  // The number is the two simulated nodes, so it shows that the calls behind the dashboard carried
  // the login and not only that the page was drawn.
  EXPECT_EQ(nodes, "Nodes (2)") << "the pages' calls are let in";
  EXPECT_EQ(b().Execute(TextOf(".user-name"))->get<std::string>(), "root");
  Json basic = Cookie("basic");
  ASSERT_FALSE(basic.is_null());
  EXPECT_EQ(basic.value("sameSite", ""), "Strict");
  EXPECT_EQ(basic.value("path", ""), "/");
  // The default is true, so a cookie that does not report the attribute fails as well. A Secure
  // cookie would not suit a controller that is reached over plain http.
  EXPECT_FALSE(basic.value("secure", true)) << "plain http: not Secure";
  EXPECT_EQ(Cookie("superUser").value("value", ""), "1");

  ASSERT_DONE(b().Click("#logoff"));
  ASSERT_DONE(b().WaitFor(Exists("#token"), "the login page after log-off").error());
  ASSERT_VALUE(cookies, b().Cookies());
  // No cookie at all may remain, not just the two that the root login sets.
  EXPECT_TRUE(cookies.empty()) << cookies.dump();
}

TEST_F(AuthConsoleTest, AStartUpRefusedWithA401LeadsToTheLoginPage) {
  // The root token has changed since this browser logged in.
  LogInAsRoot("a-token-since-changed");
  // The planted login looks complete to the console, so it starts as if logged in and learns only
  // from the controller's 401 that it is not.
  ASSERT_DONE(b().Navigate(program().Url("/")));
  ASSERT_VALUE(said, b().WaitFor(TextOf("#login-notice"), "the login page"));
  EXPECT_EQ(said, "Please log in again.");
  // If the cookie stayed, the next load would run into the same refusal.
  EXPECT_TRUE(Cookie("basic").is_null()) << "the refused login is not kept";
  ExpectReadableColours("the login page");

  ASSERT_DONE(b().Type("#token", kRootToken));
  ASSERT_DONE(b().Click("#login"));
  ASSERT_VALUE(user, b().WaitFor(TextOf(".user-name"), "the console after logging in again"));
  EXPECT_EQ(user, "root");
}

// The registry refuses a file the file proxy asks for: its 401 reaches the
// console, which shows it on that page and stays logged in. Logging in on
// that page lands on it.
TEST_F(AuthConsoleTest, ARegistrysRefusalShowsOnItsPageAndKeepsTheLogin) {
  const std::string registryFile = "/files/central-logs/mac-1/agent.log";
  // The answer is held, because the file is asked for more than once: on landing after the login
  // and again when the page is opened afresh.
  program().registry().Script(
      "GET", registryFile,
      {Canned{.status = 401, .body = R"({"status":"FAIL","message":"registry: no access to this file"})"}}, true);
  const std::string page = "central-logs/view?file=mac-1%2Fagent.log";
  // Goes straight to the page without a login. The address keeps its fragment through the login,
  // so the console can land on the page that was asked for.
  ASSERT_DONE(b().Navigate(program().Url("/#/" + page)));
  ASSERT_DONE(b().WaitFor(Exists("#token"), "the login page").error());
  ASSERT_DONE(b().Type("#token", kRootToken));
  ASSERT_DONE(b().Click("#login"));
  ASSERT_VALUE(refused, b().WaitFor(TextOf("#content .error"), "the registry's refusal on the page"));
  // The message is the one in the registry's body. The console has to tell this 401 from one of
  // the controller's own, which would end the login.
  EXPECT_EQ(refused, "registry: no access to this file");
  EXPECT_EQ(b().Execute(TextOf(".user-name"))->get<std::string>(), "root");
  EXPECT_FALSE(Cookie("basic").is_null()) << "the login is kept";
  Screenshot("registry-refusal");

  // Opened afresh, and through the status poll: still logged in.
  Open(page);
  ASSERT_VALUE(again, b().WaitFor(TextOf("#content .error"), "the refusal again"));
  EXPECT_EQ(again, "registry: no access to this file");
  // The first status request belongs to the loading of the page, so two of them mean that at least
  // one poll has come back while the refusal was on the page.
  ASSERT_DONE(b().WaitFor("return window.performance.getEntriesByType('resource')"
                          ".filter((e) => e.name.includes('api/v1/status')).length >= 2;",
                          "a status poll", 60s)
                  .error());
  EXPECT_FALSE(b().Execute(Exists("#token"))->get<bool>()) << "the login page came back";
  EXPECT_FALSE(Cookie("basic").is_null());
  program().registry().ClearScript("GET", registryFile);
}

TEST_F(AuthConsoleTest, OpenIdConnectLoginThroughTheProvider) {
  ASSERT_DONE(b().Navigate(program().Url("/")));
  ASSERT_VALUE(label, b().WaitFor(TextOf("#oidc-login"), "the provider's button"));
  EXPECT_EQ(label, "Log in with Acme SSO");

  // The provider logs its user in at once and sends the browser back.
  ASSERT_DONE(b().Click("#oidc-login"));
  ASSERT_VALUE(user, b().WaitFor(TextOf(".user-name"), "the console after the provider's login"));
  EXPECT_EQ(user, "alice");
  // These carry the login through the provider, in place of the "basic" and "superUser" cookies of
  // the root login.
  for (const char* name : {"access_token", "id_token", "oidc_username"}) {
    EXPECT_FALSE(Cookie(name).is_null()) << name;
  }
  // alice's calls carry her access token: the controller shows her the one
  // node her group may see, and the console offers only what it may do.
  Open("nodes");
  // Both numbers are 1 although two nodes are simulated, so the controller left the other one out
  // of its answer; a filter in the console would read "1 of 2".
  ASSERT_VALUE(count, b().WaitFor(TextOf("#node-list .count"), "the node list"));
  EXPECT_EQ(count, "1 of 1 nodes");
  EXPECT_EQ(b().Execute(TextOf("#node-list .node-name"))->get<std::string>(), "mac-sim-1");
  EXPECT_TRUE(Offered("nodes"));
  // The group holds only list_nodes, so the pages that need other permissions are left out of the
  // navigation.
  EXPECT_FALSE(Offered("instances"));
  EXPECT_FALSE(Offered("configuration"));
}

TEST_F(AuthConsoleTest, GroupsOffHidesNodeGroups) {
  // The entry for groups overrides the "*" that switches on the rest.
  EXPECT_EQ(program().Call("GET", "/config/v1/features")->dump(), R"({"features":{"*":true,"groups":false}})");
  LogInAsRoot(kRootToken);
  Open("instances/new");
  ASSERT_DONE(b().WaitFor(Exists("#start-form [name=vmid]"), "the form").error());
  EXPECT_FALSE(Offered("node-groups"));
  EXPECT_TRUE(Offered("nodes"));
  // Two different fields: group_id chooses a node group and goes with the switch, while group
  // names the permission group that an instance is to belong to under resource management.
  EXPECT_FALSE(b().Execute(Exists("#start-form [name=group_id]"))->get<bool>());
  EXPECT_TRUE(b().Execute(Exists("#start-form [name=group]"))->get<bool>()) << "resource management asks for one";
  Open("node-groups");
  ASSERT_VALUE(heading, b().WaitFor(TextOf("#content h1"), "the page"));
  // Hiding the link is not enough. An old bookmark to the page must end in "Not found" as well.
  EXPECT_EQ(heading, "Not found");
  Open("dashboard");
  ASSERT_VALUE(charts, b().WaitFor(TextOf("#dashboard[data-drawn-at]"), "the dashboard"));
  EXPECT_EQ(charts.get<std::string>().find("Capacity per node group"), std::string::npos) << charts;
  // The card is still there and shows the fleet as a whole in place of the rows per group.
  EXPECT_NE(charts.get<std::string>().find("Fleet capacity"), std::string::npos) << charts;
}

TEST_F(AuthConsoleTest, PermissionGroupPagesOpen) {
  LogInAsRoot(kRootToken);
  ExpectPagesOpen({
      {"permission-groups", "Permission groups"},
      {"permission-groups?side=registry", "Permission groups"},
  });
}

TEST_F(AuthConsoleTest, EveryPermissionBoxShowsAndARefusedGroupKeepsItsTicks) {
  LogInAsRoot(kRootToken);
  Open("permission-groups");
  ASSERT_DONE(b().WaitFor(TextOf("#content table.grid tbody"), "the controller's groups").error());
  // The counterpart is in FullFleetConsoleTest, where resource management is off and the
  // controller's groups must not offer this button.
  EXPECT_TRUE(b().Execute("return [...document.querySelectorAll('#content tbody button')]"
                          ".some((e) => e.textContent === 'Resources');")
                  ->get<bool>())
      << "resource management is on: the groups' resources are offered";
  ASSERT_DONE(b().Click(".page-header .btn.primary"));
  ASSERT_DONE(b().WaitFor(Exists("#content form input[type=checkbox]"), "the permission form").error());

  // Every box of the catalogue has a size one can see and tick, the long
  // names included.
  ASSERT_VALUE(boxes, b().Execute("return [...document.querySelectorAll('#content form input[type=checkbox]')]"
                                  ".map((e) => { const r = e.getBoundingClientRect();"
                                  "  return [e.name, r.width, r.height]; });"));
  // The names are collected to make sure that the two longest are among the boxes. A box squeezed
  // by a long label would still be in the document, so its size is measured, with 10 px as the
  // least.
  std::set<std::string> names;
  for (const Json& box : boxes) {
    names.insert(box[0].get<std::string>());
    EXPECT_GE(box[1].get<double>(), 10) << box;
    EXPECT_GE(box[2].get<double>(), 10) << box;
  }
  for (const char* name : {"perm:update_permission_group_resources", "perm:view_permission_group_resources"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
  Screenshot("permission-group-form");

  // A blank name is refused: the name and the ticks stay as they were.
  ASSERT_DONE(b().Execute(SetField("#content form [name=name]", "   ")).error());
  // The name of the field holds a colon, so the selector has to quote it.
  ASSERT_DONE(b().Click("#content form [name='perm:list_nodes']"));
  ASSERT_DONE(b().Click("#content form button[type=submit]"));
  ASSERT_VALUE(error, b().WaitFor(TextOf("#content form .form-actions .error"), "the refusal"));
  EXPECT_NE(error, "");
  // The value must be the three blanks as typed, neither trimmed nor emptied.
  EXPECT_EQ(b().Execute("return document.querySelector('#content form [name=name]').value;")->get<std::string>(),
            "   ");
  EXPECT_TRUE(
      b().Execute("return document.querySelector(\"#content form [name='perm:list_nodes']\").checked;")->get<bool>());
}

// A controller that starts without authentication and is restarted with
// it while a console is open.
class LateAuthConsoleTest : public ConsoleTest {
 protected:
  static constexpr char kRootToken[] = "late-root-token";
  static void SetUpTestSuite() { StartProgram({.catalogue = kCatalogue}); }
};

// The page was loaded when no login was needed, so it has no login page to fall back on by itself
// and has to notice the change from a refused call.
TEST_F(LateAuthConsoleTest, AConsoleOpenedBeforeAuthCameOnReachesTheLoginPage) {
  Open("dashboard");
  ASSERT_DONE(b().WaitFor(TextOf("#status .registry-up"), "the status line").error());
  EXPECT_FALSE(b().Execute(Exists("#logoff"))->get<bool>()) << "no login without authentication";

  // The browser is not touched here. Its page goes on with what it learned from the controller
  // before the restart.
  ASSERT_DONE(program().RestartWithAuth(kRootToken));
  // The operator moves on: the page's calls are refused.
  ASSERT_DONE(b().Execute("location.hash = '#/nodes'; return true;").error());
  ASSERT_VALUE(said, b().WaitFor(TextOf("#login-notice"), "the login page"));
  EXPECT_EQ(said, "The controller now asks for a login.");
  Screenshot("login-after-auth-came-on");

  ASSERT_DONE(b().Type("#token", kRootToken));
  ASSERT_DONE(b().Click("#login"));
  ASSERT_VALUE(count, b().WaitFor(TextOf("#node-list .count"), "the node list after logging in"));
  // No nodes are simulated in this suite, so an empty list is the right answer. It shows that the
  // page the operator had moved to is loaded after the login.
  EXPECT_EQ(count, "0 of 0 nodes");
  EXPECT_EQ(b().Execute(TextOf(".user-name"))->get<std::string>(), "root");
}

// A controller with authentication and API keys but without resource
// management, so with node groups: six simulated nodes that each run two
// VMs of their limit of two, the first four in "ci-pool", the others in no
// group.
class FullFleetConsoleTest : public ConsoleTest {
 protected:
  static constexpr char kRootToken[] = "full-fleet-token";
  // A template named at length, with a UUID for its id.
  static inline const Json kLongTemplate = {
      {"id", "3f2b8c1e-7d4a-4e6b-9a0c-5e1f2d3c4b5a"},
      {"name", "macOS Sonoma 14.5 with Xcode 15.4 and the iOS build tools"},
      {"size", 64424509440},
      {"arch", "arm64"},
      {"last_pull", 0},
      {"last_push", 0},
      {"versions", {{{"number", 1}, {"tag", "latest"}, {"size", 64424509440}, {"arch", "arm64"}}}}};

  static void SetUpTestSuite() {
    // Only the access rules and API keys are switched on. Without resource management the node
    // groups stay available, which is the mix that the capacity and key tests need.
    StartProgram({.catalogue = CatalogueWith(kLongTemplate),
                  .rootToken = kRootToken,
                  .flags = {"-enable-controller-authorization", "-enable-api-keys"}});
    if (!program_) return;
    Error simulated = program_->SimulateNodes(6, {"-vms", "2", "-vm-limit", "2"});
    ASSERT_TRUE(simulated.ok()) << simulated.Message();
    auto group = program_->Call("POST", "/api/v1/group", {{"name", "ci-pool"}, {"description", ""}});
    ASSERT_TRUE(group.ok()) << group.error().Message();
    // Nodes 5 and 6 stay without a group on purpose, so that the capacity card has something to
    // count under "no group".
    for (int i = 1; i <= 4; ++i) {
      auto attached = program_->Call("POST", "/api/v1/node/group",
                                     {{"group_ids", {(*group)["id"]}}, {"node_ids", {"sim-" + std::to_string(i)}}});
      ASSERT_TRUE(attached.ok()) << attached.error().Message();
    }
    // This group is what the API keys of the 1024 px test are given, and it also provides a row
    // for the page of permission groups.
    auto permissions =
        program_->Call("POST", "/admin/v1/api/permission/group", {{"name", "dev"}, {"permissions", {"list_nodes"}}});
    ASSERT_TRUE(permissions.ok()) << permissions.error().Message();
  }

  // Waits (bounded) until every node reports its two VMs and the pool's
  // members report the group.
  static bool FleetReported() {
    return testing::Eventually(
        [] {
          auto nodes = program_->Call("GET", "/api/v1/node");
          if (!nodes.ok()) return false;
          int full = 0, members = 0;
          for (const Json& n : *nodes) {
            // The comparison is a bool that adds 0 or 1. A node counts only when it is active and
            // reports two VMs of two, and the defaults make a node that has not reported yet count
            // as 0.
            full += n.value("state", "") == "Active" && n.value("vm_count", 0) == 2 && n.value("capacity", 0) == 2;
            members += n.contains("groups") ? 1 : 0;
          }
          return full == 6 && members == 4;
        },
        60s);
  }
};

TEST_F(FullFleetConsoleTest, TheCapacityCardCountsTheNodesVmsInEachGroupAndInNone) {
  ASSERT_TRUE(FleetReported()) << program().Call("GET", "/api/v1/node")->dump();
  LogInAsRoot(kRootToken);
  Open("dashboard");
  ASSERT_VALUE(rows, b().WaitFor("return document.querySelector('#dashboard[data-drawn-at]') &&"
                                 "  [...document.querySelectorAll('#dashboard .bar-row')].map((e) => e.title);",
                                 "the capacity card"));
  // Four nodes with two VMs each give 8 of 8 for the pool, and the two nodes without a group give
  // 4 of 4. The VMs were not started through the controller, so the card has to take the numbers
  // that the nodes report.
  EXPECT_EQ(rows, Json({"ci-pool: 8 used, 0 free of 8", "no group: 4 used, 0 free of 4"}));
  Screenshot("dashboard-full-fleet");
}

TEST_F(FullFleetConsoleTest, NoResourcesOfControllerGroupsWithoutResourceManagement) {
  LogInAsRoot(kRootToken);
  EXPECT_EQ(program().Call("GET", "/config/v1/auth")->count("resource_management"), 0u);
  // Opens one side of the page and gives the labels of all its row buttons, or the error's text if
  // the groups never appear. The table's body has to be there first, or the missing "Resources"
  // button would prove nothing.
  auto buttons = [&](const std::string& side) {
    Open("permission-groups?side=" + side);
    auto listed = b().WaitFor("return document.querySelector('#content tbody') &&"
                              "  [...document.querySelectorAll('#content tbody button')].map((e) => e.textContent);",
                              "the " + side + " groups");
    return listed.ok() ? *listed : Json(listed.error().Message());
  };
  const Json controller = buttons("controller");
  // Shows that the controller's groups do have buttons, so the absence checked next is not that of
  // an empty table.
  EXPECT_NE(controller.dump().find("Edit"), std::string::npos) << controller;
  EXPECT_EQ(controller.dump().find("Resources"), std::string::npos) << controller;
  const Json registry = buttons("registry");
  EXPECT_NE(registry.dump().find("Resources"), std::string::npos) << "the registry keeps resources: " << registry;
}

TEST_F(FullFleetConsoleTest, NoSuccessStaysBesideARefusal) {
  LogInAsRoot(kRootToken);
  // The same key is made twice, so the second is refused as a duplicate. The first shows its
  // private key on the page, which puts the helper's check for a leftover read-only field to use.
  ExpectNoSuccessBesideARefusal({.fragment = "api-keys",
                                 .open = "const b = document.querySelector('.page-header .btn.primary');"
                                         "if (!b) return false; b.click(); return true;",
                                 .form = "#content form.inline-form",
                                 .accepted = {{"kind", "controller"}, {"id", "dup-key"}, {"ttl", "3600"}},
                                 .refused = {{"kind", "controller"}, {"id", "dup-key"}, {"ttl", "3600"}},
                                 .success = "Key created.",
                                 .refusal = "API Key dup-key exists"});
}

TEST_F(FullFleetConsoleTest, EveryRowActionStaysInViewAt1024Px) {
  // Each of these calls puts a row into a table that would otherwise be empty, since the helper
  // waits until every table it is given has a row with actions.
  ASSERT_DONE(program().Call("POST", "/api/v1/apikey", {{"id", "ops"}, {"ttl", 3600}, {"groups", {"dev"}}}).error());
  ASSERT_DONE(program().Call("POST", "/api/v1/registry/apikey", {{"id", "ops"}, {"ttl", 3600}, {"groups", {"dev"}}})
                  .error());
  ASSERT_DONE(program().Call("POST", "/api/v1/registry/vm/distribute", {{"template_id", "macos-14"}}).error());
  ASSERT_DONE(program().Call("POST", "/api/v1/vm", {{"vmid", "macos-15"}, {"name", "in-view"}}).error());
  LogInAsRoot(kRootToken);
  // Pages with a single table are given as #content; where a page has several, each is named so
  // that all of them are awaited.
  ExpectEveryRowActionInView({{"api-keys", {"#keys-controller", "#keys-registry"}},
                              {"templates", {"#content"}},
                              {"distribution", {"#content"}},
                              {"nodes", {"#node-list"}},
                              {"instances", {"#instance-list"}},
                              {"node-groups", {"#group-list"}},
                              {"permission-groups", {"#content"}},
                              {"logs", {"#content"}}},
                             {1024, 1280});
  // The helper has set the window back to 1280, so it is made narrow again for the pictures. The
  // next test's SetUp undoes it.
  ASSERT_DONE(b().Resize(1024, 800));
  for (const std::string page : {"api-keys", "templates"}) {
    Open(page);
    ASSERT_DONE(b().WaitFor(Count("#content td.row-actions") + " >= 2", "the rows").error());
    Screenshot(page + "-1024", 1024);
  }
}

TEST_F(FullFleetConsoleTest, AControllerKeyShowsItsPrivateKeyOnce) {
  LogInAsRoot(kRootToken);
  Open("api-keys");
  // Open returns when the shell is drawn, and the button belongs to the page's header.
  ASSERT_DONE(b().Click(".page-header .btn.primary"));
  ASSERT_DONE(b().WaitFor(Exists("#content form"), "the key form").error());
  for (auto [name, value] : {std::pair{"kind", "controller"}, {"id", "ci-controller"}, {"ttl", "3600"}}) {
    ASSERT_DONE(b().Execute(SetField(std::string("#content form [name=") + name + "]", value)).error());
  }
  ASSERT_DONE(b().Click("#content form button[type=submit]"));
  ASSERT_VALUE(key, b().WaitFor(
                        "const e = document.querySelector('#content textarea[readonly]'); return e && e.value;", "the private key"));
  // The key is Base64 of a DER structure. That begins with the bytes 0x30 0x82, a sequence whose
  // length follows in two bytes, and these come out as "MII" for any length below 16,384.
  EXPECT_EQ(key.get<std::string>().rfind("MII", 0), 0u) << key;
}

// A controller that takes an instance for silent 3 s after its last report,
// and two simulated nodes that start one instance and are then stopped: the
// instance stays stored as started while the list shows it failed, and the
// nodes, counted active for an hour, leave the pulls sent to them waiting.
class SilentFleetConsoleTest : public ConsoleTest {
 protected:
  static void SetUpTestSuite() {
    // The two limits are far apart so that the states can be told apart: the instance counts as
    // silent after seconds, while its node still counts as active for as long as the tests run.
    StartProgram({.catalogue = kCatalogue, .flags = {"-instance-active-timeout=3s", "-node-active-timeout=1h"}});
    if (!program_) return;
    Error simulated = program_->SimulateNodes(2);
    ASSERT_TRUE(simulated.ok()) << simulated.Message();
    auto started = program_->Call("POST", "/api/v1/vm", {{"vmid", "macos-14"}, {"name", "gone-quiet"}});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    instanceId_ = (*started)[0];
    // The start has to be stored before the nodes are stopped, as no report can come after that
    // and the record would stay in an earlier state.
    ASSERT_TRUE(testing::Eventually([] { return StoredState() == "Started"; }, 60s)) << StoredState();
    program_->StopNodes();
  }

  // The record as one instance's own call gives it. On failure the error's text takes the place of
  // the state and shows up in the assertion's message.
  static std::string StoredState() {
    auto vm = program_->Call("GET", "/api/v1/vm?id=" + instanceId_);
    return vm.ok() ? vm->value("instance_state", "") : vm.error().Message();
  }

  // The state as the list gives it, where each entry holds the id beside the instance. "not
  // listed" keeps a missing entry apart from one without a state.
  static std::string ListedState() {
    auto list = program_->Call("GET", "/api/v1/vm");
    if (!list.ok()) return list.error().Message();
    for (const Json& e : *list) {
      if (e.value("instance_id", "") == instanceId_) return e["vm"].value("instance_state", "");
    }
    return "not listed";
  }

  static inline std::string instanceId_;
};

TEST_F(SilentFleetConsoleTest, TheInstancePageOfASilentInstanceAgreesWithTheList) {
  ASSERT_TRUE(testing::Eventually([] { return ListedState() == "Error"; }, 60s)) << ListedState();
  // The two calls have to differ here, or the page could show the right state without having done
  // anything about the silence.
  ASSERT_EQ(StoredState(), "Started") << "the record as stored";

  Open("instances");
  ASSERT_VALUE(row, b().WaitFor("return [...document.querySelectorAll('#instance-list tbody tr')]"
                                ".map((r) => r.textContent).find((t) => t.includes('gone-quiet'));",
                                "the instance in the list"));
  EXPECT_NE(row.get<std::string>().find("Error"), std::string::npos) << row;
  Open("instances/" + instanceId_);
  ASSERT_VALUE(state, b().WaitFor(TextOf("#content dl.details .badge"), "the instance's state"));
  EXPECT_EQ(state, "Error");
  // The reason has to be on the page too, since the record behind it still says that all is well.
  EXPECT_NE(b().Execute(TextOf("#content dl.details"))->get<std::string>().find("Instance stopped communicating"),
            std::string::npos);
}

TEST_F(SilentFleetConsoleTest, TheDistributionDetailFollowsTheApi) {
  // Sent to a node that is stopped but still counts as active, so the pull stays waiting for as
  // long as the test needs.
  ASSERT_VALUE(started, program().Call("POST", "/api/v1/registry/vm/distribute",
                                       {{"template_id", "macos-14"}, {"node_ids", {"sim-1"}}}));
  const std::string id = started["request_id"];
  auto nodeStatus = [&] {
    auto status = program().Call("GET", "/api/v1/registry/vm/distribute?id=" + id);
    return status.ok() ? (*status)["distribute_status"]["sim-1"] : Json(status.error().Message());
  };
  // The default of true makes a missing status fail as well, so this passes only when the API says
  // outright that the pull is not done.
  ASSERT_EQ(nodeStatus().value("status", true), false) << nodeStatus();

  // The card of the distribution's nodes, as its heading names it.
  const std::string detail = "const card = [...document.querySelectorAll('#content .card')]"
                             "  .find((c) => c.querySelector('h2') && c.querySelector('h2').textContent === " +
                             Quote("Distribution " + id) + "); return card && card.querySelector('tbody') && ";
  Open("distribution");
  ASSERT_DONE(b().WaitFor(ClickInRow(id, "Nodes"), "the distribution in the list").error());
  ASSERT_VALUE(pulling, b().WaitFor(detail + "card.querySelector('tbody').textContent;", "the distribution's nodes"));
  EXPECT_NE(pulling.get<std::string>().find("Pulling"), std::string::npos) << pulling;

  // The API cancels the pull that no node has taken; the page, polled as it
  // is every 15 s, follows without a click.
  ASSERT_DONE(program().Call("DELETE", "/api/v1/registry/vm/distribute?id=" + id).error());
  // Waits until the API itself shows the pull as cancelled, so that the wait on the page below
  // measures only how the page follows.
  ASSERT_TRUE(testing::Eventually([&] { return nodeStatus().value("error", "") == "context canceled"; }, 30s))
      << nodeStatus();
  // The script puts the card's text behind the condition, so the wait ends with the text that
  // holds the error. Its limit allows for several of the page's polls.
  ASSERT_VALUE(followed, b().WaitFor(detail + "card.querySelector('tbody').textContent.includes('context canceled') &&"
                                              "  card.querySelector('tbody').textContent;",
                                     "the detail following the API", 60s));
  EXPECT_NE(followed.get<std::string>().find("Error"), std::string::npos) << followed;
}

}  // namespace
}  // namespace kopa::browser
