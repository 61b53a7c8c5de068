// A fleet in the controller's JSON forms (node views, node groups, instance
// list elements), made up deterministically, for the browser tests'
// screenshots and the console benchmark.
#pragma once

#include <nlohmann/json.hpp>

#include "fake_controller.h"

namespace kopa::browser {

class FleetFixture {
 public:
  FleetFixture(int nodes, int instances);
  // Answers the node, group and instance lists with this fleet.
  void Install(FakeController& fake) const;

  const Json& nodes() const { return nodes_; }
  const Json& instances() const { return instances_; }

 private:
  Json nodes_ = Json::array();
  Json groups_ = Json::array();
  Json instances_ = Json::array();
};

}  // namespace kopa::browser
