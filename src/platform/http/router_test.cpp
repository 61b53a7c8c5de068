/*
 * Sends requests through ServeHTTP into a recorder and compares status, body, headers and a trace
 * of what ran. The fixture builds one tree of sub-routers whose middleware and handlers append to
 * shared strings, so one expected string pins both the route that won and the order of the
 * middleware around it. Serve clears those strings before each request, which lets one tree answer
 * a whole table of cases. Other tests walk that tree, or build small routers of their own for the
 * 404 answer, variables, bad templates and direct calls to Route::Match.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace kopa::platform::http {
namespace {

// A routing tree shaped like the controller's: API, queue, health and a
// catch-all console, each middleware leaving a mark in the trace.
class RouterTest : public ::testing::Test {
 protected:
  // Registration order matters here: the two sub-routers on "/" accept any rooted path, so they
  // come after "/api" and "/queue", and the console comes last.
  void SetUp() override {
    root_.Use(Mark("root"));
    Router& api = root_.PathPrefix("/api").Subrouter();
    api.Use(Mark("api"));
    api.Handle("/v1/vm", Reply("list_vms")).Methods({"GET"}).Name("list_vms");
    api.Handle("/v1/vm", Reply("start_vm")).Methods({"POST"}).Name("start_vm");
    api.Handle("/v1/vm", Reply("preflight")).Methods({"OPTIONS"});
    // This GET prefix route also covers the exact path of the OPTIONS route below it. An OPTIONS
    // request therefore fails here on its method first, and the router must keep looking instead
    // of answering 405 at once.
    api.PathPrefix("/v1/registry/files").SetHandler(Reply("files")).Methods({"GET"}).Name("get_registry_files");
    api.Handle("/v1/registry/files", Reply("preflight")).Methods({"OPTIONS"});
    // The method is given in lower case below on purpose: the walk test expects it back as "GET".
    api.Handle("/v1/registry/permission/group/{groupName}/resources", Reply("group_resources"))
        .Methods({"get"})
        .Name("view_permission_group_resources");

    Router& queue = root_.PathPrefix("/queue").Subrouter();
    queue.Use(Mark("queue"));
    queue.Handle("/v1/{queue}", Reply("queue_status")).Methods({"GET"}).Name("queue_status");
    queue.Handle("/v1/{queue}/task", Reply("queue_post")).Methods({"POST"}).Name("post_task");

    // The trailing "/" of the prefix is dropped before the child paths are joined, so "/livez"
    // keeps the template "/livez" and does not become "//livez".
    Router& health = root_.PathPrefix("/").Subrouter();
    health.Handle("/livez", Reply("livez")).Methods({"GET", "HEAD"});

    Router& console = root_.PathPrefix("/").Subrouter();
    console.Use(Mark("console"));
    // The exact "/" must precede the prefix "/", which would otherwise take the index request as
    // well.
    console.Handle("/", Reply("console_index")).Methods({"GET"});
    console.PathPrefix("/").SetHandler(Reply("console")).Methods({"GET"});
  }

  Middleware Mark(std::string name) {
    return [this, name](Handler next) -> Handler {
      return [this, name, next](ResponseWriter& w, Request& r) {
        // The mark is added before next is called, so outer middleware shows up first: "root,"
        // then "api," then the handler's name without a comma.
        trace_ += name + ",";
        // The matched route's template is known before the handler runs.
        seen_template_ = r.route() ? r.route()->GetPathTemplate() : "<none>";
        next(w, r);
      };
    };
  }

  Handler Reply(std::string name) {
    return [this, name](ResponseWriter& w, Request& r) {
      trace_ += name;
      std::string vars;
      for (const auto& [k, v] : r.vars()) vars += k + "=" + v + ";";
      vars_ = vars;
      (void)w.Write(name);
    };
  }

  // Returns the recorder for status and headers; the trace, template and variables stay in the
  // fixture until the next call.
  ResponseRecorder Serve(std::string method, std::string target) {
    trace_.clear();
    seen_template_.clear();
    vars_.clear();
    Request r = NewRequest(std::move(method), std::move(target));
    ResponseRecorder w;
    root_.ServeHTTP(w, r);
    return w;
  }

  Router root_;
  std::string trace_;
  // Each Mark overwrites this, so the innermost one that ran decides the final value; it stays
  // empty when no middleware ran.
  std::string seen_template_;
  std::string vars_;
};

TEST_F(RouterTest, MatchesInOrderWithMiddlewareOnlyOnAMatch) {
  struct Case {
    std::string method, target;
    int status;
    std::string trace, template_seen, vars;
  };
  // The 405 rows need the console too: its prefix "/" matches those paths, but it takes GET alone,
  // so the method mismatch found earlier stands. An unknown path with GET gets 200 from it
  // instead.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/vm", 200, "root,api,list_vms", "/api/v1/vm", ""},
      {"POST", "/api/v1/vm?x=1", 200, "root,api,start_vm", "/api/v1/vm", ""},
      {"OPTIONS", "/api/v1/vm", 200, "root,api,preflight", "/api/v1/vm", ""},
      // Only the method fails: 405, and no middleware runs.
      {"DELETE", "/api/v1/vm", 405, "", "", ""},
      // A prefix route answers every path below it, under the prefix's template.
      {"GET", "/api/v1/registry/files/logs/a.log", 200, "root,api,files", "/api/v1/registry/files", ""},
      {"OPTIONS", "/api/v1/registry/files", 200, "root,api,preflight", "/api/v1/registry/files", ""},
      // The preflight route is exact; below it only GET routes match.
      {"OPTIONS", "/api/v1/registry/files/logs", 405, "", "", ""},
      {"GET", "/api/v1/registry/permission/group/%20Dev%20/resources", 200, "root,api,group_resources",
       "/api/v1/registry/permission/group/{groupName}/resources", "groupName= Dev ;"},
      {"GET", "/queue/v1/cmd", 200, "root,queue,queue_status", "/queue/v1/{queue}", "queue=cmd;"},
      {"POST", "/queue/v1/node-7/task", 200, "root,queue,queue_post", "/queue/v1/{queue}/task", "queue=node-7;"},
      // An unknown path under a sub-router falls through to the console.
      {"GET", "/api/v2/unknown", 200, "root,console,console", "/", ""},
      {"GET", "/queue/v1/a/b/c", 200, "root,console,console", "/", ""},
      // The prefix is a string prefix: "/apix" enters "/api" and falls through.
      {"GET", "/apix", 200, "root,console,console", "/", ""},
      {"GET", "/", 200, "root,console,console_index", "/", ""},
      // The health routes come before the console and keep their own methods.
      {"GET", "/livez", 200, "root,livez", "/livez", ""},
      {"HEAD", "/livez", 200, "root,livez", "/livez", ""},
      {"POST", "/livez", 405, "", "", ""},
      {"POST", "/anything/else", 405, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseRecorder w = Serve(c.method, c.target);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(trace_, c.trace);
    EXPECT_EQ(seen_template_, c.template_seen);
    EXPECT_EQ(vars_, c.vars);
    if (c.status == 405) {
      EXPECT_EQ(w.body, "");
    }
  }
}

TEST_F(RouterTest, UncleanPathsRedirectToTheCleanedPath) {
  struct Case {
    std::string target, location;
  };
  // A ".." at the root has nothing left to remove: in "/pkg/../../etc/passwd" the first cancels
  // "pkg" and the second is dropped, giving "/etc/passwd". The query takes no part in cleaning and
  // is carried over to the Location.
  const std::vector<Case> cases = {
      {"//api/v1/vm", "/api/v1/vm"},
      {"/api/v1/x/../vm?id=7", "/api/v1/vm?id=7"},
      {"/api/v1/vm/.", "/api/v1/vm"},
      {"/api///v1/vm", "/api/v1/vm"},
      {"/pkg/../../etc/passwd", "/etc/passwd"},
      {"/api/v1/registry/files/./a/", "/api/v1/registry/files/a/"},
      {"/a%2F..%2Fb", "/b"},  // decoded before cleaning, as gorilla/mux does
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ResponseRecorder w = Serve("GET", c.target);
    EXPECT_EQ(w.code, 301);
    EXPECT_EQ(w.sent_header.Get("Location"), c.location);
    EXPECT_EQ(trace_, "");  // no route was reached around the cleaning
    EXPECT_EQ(w.body, "");
  }
}

TEST(RouterNotFoundTest, AnswersGoNotFoundWithoutMiddleware) {
  Router root;
  bool middleware_ran = false;
  root.Use([&](Handler next) -> Handler {
    return [&, next](ResponseWriter& w, Request& r) {
      middleware_ran = true;
      next(w, r);
    };
  });
  root.Handle("/only", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  ResponseRecorder w;
  Request r = NewRequest("GET", "/other");
  root.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(middleware_ran);
}

TEST_F(RouterTest, WalksRoutesInRegistrationOrder) {
  std::vector<std::string> seen;
  Error err = root_.Walk([&](Route& route, Router&, const std::vector<Route*>& ancestors) {
    std::string methods;
    for (const auto& m : route.GetMethods()) methods += (methods.empty() ? "" : ",") + m;
    // The fields are depth, name, template and methods, joined by single spaces. A missing name
    // thus leaves two spaces in a row and missing methods a trailing one, as in "0  /api ".
    seen.push_back(std::to_string(ancestors.size()) + " " + route.GetName() + " " + route.GetPathTemplate() + " " +
                   methods);
    return Error();
  });
  ASSERT_TRUE(err.ok());
  const std::vector<std::string> expected = {
      "0  /api ",
      "1 list_vms /api/v1/vm GET",
      "1 start_vm /api/v1/vm POST",
      "1  /api/v1/vm OPTIONS",
      "1 get_registry_files /api/v1/registry/files GET",
      "1  /api/v1/registry/files OPTIONS",
      "1 view_permission_group_resources /api/v1/registry/permission/group/{groupName}/resources GET",
      "0  /queue ",
      "1 queue_status /queue/v1/{queue} GET",
      "1 post_task /queue/v1/{queue}/task POST",
      "0  / ",
      "1  /livez GET,HEAD",
      "0  / ",
      "1  / GET",
      "1  / GET",
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(RouterTest, WalkStopsAtTheFirstErrorAndCanReplaceHandlers) {
  // Wrapping every route's handler, as a middleware chain applied at assembly.
  ASSERT_TRUE(root_.Walk([&](Route& route, Router&, const std::vector<Route*>&) {
                     // The routes that hold sub-routers were given no handler, so there is nothing
                     // to wrap on them.
                     if (route.GetHandler()) {
                       // A copy is needed: GetHandler returns a reference to the very handler that
                       // SetHandler replaces.
                       Handler inner = route.GetHandler();
                       route.SetHandler([this, inner](ResponseWriter& w, Request& r) {
                         trace_ += "chain,";
                         inner(w, r);
                       });
                     }
                     return Error();
                   })
                  .ok());
  Serve("GET", "/api/v1/vm");
  // The wrapper sits inside the route's handler, so it runs after the router middleware.
  EXPECT_EQ(trace_, "root,api,chain,list_vms");

  int visited = 0;
  Error stop = root_.Walk([&](Route&, Router&, const std::vector<Route*>&) {
    // The third route visited is start_vm, inside the "/api" sub-router, so the error must also
    // end the outer walk.
    return ++visited == 3 ? NewError("stop here") : Error();
  });
  EXPECT_EQ(stop.Message(), "stop here");
  EXPECT_EQ(visited, 3);
}

TEST(RouteTest, MatchTestsTheWholeTemplateAndTheMethod) {
  Router root;
  Router& api = root.PathPrefix("/api").Subrouter();
  Route& route = api.Path("/v1/group/{name}/resources").Methods({"GET", "POST"}).Name("r");
  EXPECT_TRUE(route.Match(NewRequest("GET", "/api/v1/group/dev/resources")));
  EXPECT_TRUE(route.Match(NewRequest("POST", "/api/v1/group/dev/resources")));
  EXPECT_FALSE(route.Match(NewRequest("DELETE", "/api/v1/group/dev/resources")));
  EXPECT_FALSE(route.Match(NewRequest("GET", "/v1/group/dev/resources")));
  // A variable needs at least one character, and on the next line it may not span a "/".
  EXPECT_FALSE(route.Match(NewRequest("GET", "/api/v1/group//resources")));
  EXPECT_FALSE(route.Match(NewRequest("GET", "/api/v1/group/a/b/resources")));
}

TEST(RouteTest, VariablesTakeWhatTheRestOfTheTemplateLeaves) {
  Router root;
  std::map<std::string, std::string> vars;
  root.Handle("/files/{name}.json", [&](ResponseWriter&, Request& r) { vars = r.vars(); });
  root.PathPrefix("/dl/{id}").SetHandler([&](ResponseWriter&, Request& r) { vars = r.vars(); });
  ResponseRecorder w;
  Request a = NewRequest("GET", "/files/a.b.json");
  root.ServeHTTP(w, a);
  // The variable runs past the first dot because the template still needs ".json" at the end,
  // leaving "a.b".
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"name", "a.b"}}));
  Request b = NewRequest("GET", "/dl/42/rest/of/path");
  root.ServeHTTP(w, b);
  // Here the variable ends at the "/", and the prefix route ignores the rest of the path.
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"id", "42"}}));
}

TEST(RouteTest, BadTemplatesNeverMatch) {
  Router root;
  // In order: an unclosed brace, a close before an open, a repeated name, an empty name, no
  // leading slash, and a pattern after the name, which this router refuses although "/x/1" would
  // fit it.
  const std::vector<std::string> bad = {"/x/{open", "/x/}close{", "/x/{a}/{a}", "/x/{}", "no-slash", "/x/{id:[0-9]+}"};
  for (const auto& tpl : bad) {
    Route& route = root.Path(tpl).SetHandler([](ResponseWriter& w, Request&) { w.WriteHeader(200); });
    EXPECT_FALSE(route.GetError().ok()) << tpl;
    EXPECT_FALSE(route.Match(NewRequest("GET", "/x/1"))) << tpl;
  }
}

}  // namespace
}  // namespace kopa::platform::http
