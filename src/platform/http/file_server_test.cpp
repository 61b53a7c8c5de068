/*
 * Tests the embedded file tree and the file server built on it. The tree is compared with the
 * source folder on disk; the server's answers are compared with those of a Go peer that is given
 * the same files. Both sides are brought into the common form Answer, by Record for the local
 * handler and by ParseGoAnswer for the peer's text. Further tests use fixed expectations for
 * several ranges and StripPrefix, and curl for requests through a running server.
 */
#include "platform/http/file_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kopa_http_testdata.h"
#include "platform/http/http_test_util.h"
#include "platform/http/recorder.h"
#include "support/go_peer.h"

namespace kopa::platform::http {
namespace {

using kopa::testing::CallGoPeer;

// The source folder's files as the embedding should have taken them.
std::map<std::string, std::string> SourceFiles() {
  std::map<std::string, std::string> files;
  const std::filesystem::path root = KOPA_HTTP_TESTDATA;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(entry.path(), root).string();
    // Names starting with a dot or underscore are left out at any depth. The first two checks
    // cover the first path segment and the searches cover the later ones, so a file inside a
    // hidden folder is skipped too.
    bool hidden = rel[0] == '.' || rel[0] == '_' || rel.find("/.") != std::string::npos ||
                  rel.find("/_") != std::string::npos;
    if (!hidden) files[rel] = testing::ReadFile(entry.path().string());
  }
  return files;
}

// A response in comparable form. Repeated header fields are joined with commas into one string, so
// the map holds one entry per name.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> header;
  std::string body;
  bool operator==(const Answer&) const = default;
};

// Lets the test framework print both answers in readable form when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  os << a.status << "\n";
  for (const auto& [k, v] : a.header) os << k << ": " << v << "\n";
  return os << "\n" << a.body;
}

// Reads the peer's text form: the status on the first line, then one "name: value" line per field,
// an empty line, and the body.
Answer ParseGoAnswer(const std::string& text) {
  Answer a;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  a.status = std::stoi(line);
  while (std::getline(in, line) && !line.empty()) {
    size_t colon = line.find(": ");
    // The right side of += is evaluated before the left, so count runs before operator[] creates
    // the entry. The first value therefore gets no comma and later ones do: a and then b give a,b.
    a.header[line.substr(0, colon)] += (a.header.count(line.substr(0, colon)) ? "," : "") + line.substr(colon + 2);
  }
  // The body is cut from the original text and not read by line, so its own line breaks and blank
  // lines are kept exactly.
  size_t blank = text.find("\n\n");
  a.body = text.substr(blank + 2);
  return a;
}

Answer Record(const Handler& handler, const std::string& method, const std::string& target,
              const std::map<std::string, std::string>& header) {
  Request r = NewRequest(method, target);
  for (const auto& [k, v] : header) r.header.Set(k, v);
  ResponseRecorder w;
  handler(w, r);
  Answer a{w.code, {}, w.body};
  for (const auto& [k, values] : w.sent_header) {
    // Joins repeated values as ParseGoAnswer does; the two must stay alike or equal answers would
    // compare as different.
    for (const auto& v : values) a.header[k] += (a.header.count(k) ? "," : "") + v;
  }
  return a;
}

TEST(FileTreeTest, EmbeddedFilesMatchTheSourceFolder) {
  const FileTree& tree = kopa::embedded::HttpTestFiles();
  auto files = SourceFiles();
  // The fixed count guards against a wrong or empty source folder, with which the loop below would
  // pass without checking much. It has to be changed when a visible test file is added or removed.
  ASSERT_EQ(files.size(), 9u);
  for (const auto& [path, content] : files) {
    const FileTree::Entry* e = tree.Open(path);
    ASSERT_NE(e, nullptr) << path;
    EXPECT_FALSE(e->is_dir);
    EXPECT_EQ(e->data, content) << path;
  }
  EXPECT_EQ(tree.Open("_hidden.txt"), nullptr);
  EXPECT_EQ(tree.Open(".dotfile"), nullptr);
  ASSERT_NE(tree.Open("docs/sub"), nullptr);
  EXPECT_TRUE(tree.Open("docs/sub")->is_dir);
  std::vector<std::string> names;
  for (const auto* e : tree.ReadDir("docs")) names.push_back(e->name);
  // The listing is in byte order, so upper-case NOTES comes before the lower-case names, and the
  // folder sub stands among the files.
  EXPECT_EQ(names, (std::vector<std::string>{"NOTES", "a b.txt", "data.bin", "digits.txt", "odd&name's.txt",
                                             "sub", "time:12.txt"}));
  // Paths in a subtree start at its own root. The folder docs has an index page only in sub, so
  // looking up index.html directly must find nothing.
  FileTree docs = tree.Sub("docs");
  ASSERT_NE(docs.Open("sub/index.html"), nullptr);
  EXPECT_EQ(docs.Open("sub/index.html")->data, "<p>sub index</p>\n");
  EXPECT_EQ(docs.Open("index.html"), nullptr);
}

TEST(FileServerTest, AnswersAsGoFileServerDoes) {
  const Handler ours = FileServer(kopa::embedded::HttpTestFiles());
  const auto files = SourceFiles();
  struct Case {
    std::string method, target;
    std::map<std::string, std::string> header;
  };
  // The cases cover the redirects in both directions, listings, index pages, types by extension
  // and by sniffing, single ranges and preconditions. digits.txt has 20 bytes, so bytes=5-100 is
  // cut at the end and bytes=20- is the first start that no longer overlaps.
  const std::vector<Case> cases = {
      {"GET", "/", {}},
      {"HEAD", "/", {}},
      {"GET", "/index.html", {}},
      {"GET", "/docs/sub/index.html?x=1", {}},
      {"GET", "/css/site.css", {}},
      {"HEAD", "/css/site.css", {}},
      {"GET", "/css", {}},
      {"GET", "/css?keep=query", {}},
      {"GET", "/css/", {}},
      {"GET", "/docs/", {}},
      {"GET", "/docs/sub/", {}},
      {"GET", "/docs/a%20b.txt", {}},
      {"GET", "/docs/NOTES", {}},
      {"GET", "/docs/data.bin", {}},
      {"GET", "/css/site.css/", {}},
      {"GET", "/missing.txt", {}},
      {"GET", "/docs/../css/site.css", {}},
      {"GET", "/docs/digits.txt", {{"Range", "bytes=0-4"}}},
      {"GET", "/docs/digits.txt", {{"Range", "bytes=-5"}}},
      {"GET", "/docs/digits.txt", {{"Range", "bytes=15-"}}},
      {"GET", "/docs/digits.txt", {{"Range", "bytes=5-100"}}},
      {"HEAD", "/docs/digits.txt", {{"Range", "bytes=2-3"}}},
      {"GET", "/docs/digits.txt", {{"Range", "bytes=20-"}}},
      {"GET", "/docs/digits.txt", {{"Range", "bytes=x-y"}}},
      {"GET", "/docs/digits.txt", {{"Range", "items=0-1"}}},
      {"GET", "/docs/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}}},
      {"GET", "/docs/digits.txt", {{"If-None-Match", "*"}}},
      {"GET", "/docs/digits.txt", {{"If-None-Match", "\"abc\""}}},
      {"GET", "/docs/digits.txt", {{"If-Match", "\"abc\""}}},
      {"POST", "/docs/digits.txt", {{"If-None-Match", "*"}}},
  };
  std::vector<std::string> inputs;
  for (const auto& c : cases) {
    // The files travel with each case, so the peer serves the same content without needing the
    // folder itself.
    nlohmann::json in = {{"method", c.method}, {"target", c.target}, {"header", c.header}, {"files", files}};
    inputs.push_back(in.dump());
  }
  auto replies = CallGoPeer("http.fileserver", inputs);
  for (size_t i = 0; i < cases.size(); ++i) {
    // Adds the method and target to failure messages. The range and condition cases share one
    // target, so the header has to be found from the answers printed.
    SCOPED_TRACE(cases[i].method + " " + cases[i].target);
    ASSERT_TRUE(replies[i].ok) << replies[i].out;
    EXPECT_EQ(Record(ours, cases[i].method, cases[i].target, cases[i].header), ParseGoAnswer(replies[i].out));
  }
}

// Kept out of the comparison with Go, which would answer this request with a multipart body.
TEST(FileServerTest, SeveralRangesGetTheWholeFile) {
  Answer a = Record(FileServer(kopa::embedded::HttpTestFiles()), "GET", "/docs/digits.txt",
                    {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "0123456789abcdefghij");
}

TEST(FileServerTest, StripPrefixServesBelowAPrefixAndRestoresThePath) {
  Handler handler = StripPrefix("/pkg", FileServer(kopa::embedded::HttpTestFiles()));
  EXPECT_EQ(Record(handler, "GET", "/pkg/css/site.css", {}).body, "body { color: #333; }\n");
  Answer index = Record(handler, "GET", "/pkg/index.html", {});
  // The redirect is relative, so it holds for /pkg/index.html although the file server sees only
  // /index.html.
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.header["Location"], "./");
  Answer outside = Record(handler, "GET", "/other/css/site.css", {});
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.body, "404 page not found\n");

  // Uses its own request, because Record does not give its request back and the restored path
  // could not be checked.
  Request r = NewRequest("GET", "/pkg/css/site.css");
  ResponseRecorder w;
  handler(w, r);
  EXPECT_EQ(r.url.path, "/pkg/css/site.css");
}

TEST(FileServerTest, RangesAndHeadThroughTheServer) {
  testing::TestServer server(FileServer(kopa::embedded::HttpTestFiles()));
  // The file holds the ten digits and then a to j, so offsets 10 to 14 are abcde.
  auto range = testing::Curl({"-i", "-r", "10-14", server.Url("/docs/digits.txt")});
  EXPECT_TRUE(range.out.starts_with("HTTP/1.1 206 Partial Content\r\n")) << range.out;
  EXPECT_NE(range.out.find("Content-Range: bytes 10-14/20\r\n"), std::string::npos) << range.out;
  EXPECT_TRUE(range.out.ends_with("\r\n\r\nabcde")) << range.out;
  // Both ends lie past the 20 bytes, so nothing overlaps and the answer names the full size.
  auto beyond = testing::Curl({"-i", "-r", "30-40", server.Url("/docs/digits.txt")});
  EXPECT_TRUE(beyond.out.starts_with("HTTP/1.1 416 Requested Range Not Satisfiable\r\n")) << beyond.out;
  EXPECT_NE(beyond.out.find("Content-Range: bytes */20\r\n"), std::string::npos) << beyond.out;
  auto head = testing::Curl({"-I", server.Url("/docs/digits.txt")});
  EXPECT_NE(head.out.find("Content-Length: 20\r\n"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("Accept-Ranges: bytes\r\n"), std::string::npos) << head.out;
  // The output must stop at the blank line after the header, which shows that HEAD sends the
  // length but no body.
  EXPECT_TRUE(head.out.ends_with("\r\n\r\n"));
}

}  // namespace
}  // namespace kopa::platform::http
