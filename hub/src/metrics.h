// SPDX-License-Identifier: LGPL-2.1-or-later
// The hub's metrics, served at GET /metrics in Prometheus' text format
// (version 0.0.4): a small registry of counters, gauges, histograms and
// info metrics, safe to update from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hub {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Registry {
 public:
  enum class Type { Counter, Gauge, Histogram, Info };

  // Declares a family; samples of an undeclared family are dropped. For a
  // histogram, `buckets` are the upper bounds, ascending (+Inf is added).
  void describe(const std::string& name, Type type, const std::string& help, std::vector<double> buckets = {});
  void add(const std::string& name, const Labels& labels, double delta = 1);
  void set(const std::string& name, const Labels& labels, double value);
  void observe(const std::string& name, const Labels& labels, double value);
  // Removes every sample of a family (an info metric whose labels changed,
  // a gauge whose source went away).
  void clear(const std::string& name);
  // The value of one sample; 0 when absent. For tests and the collectors.
  double value(const std::string& name, const Labels& labels);

  // A label every series carries (the shop's name), first in its set.
  void set_common_label(const std::string& name, const std::string& value);

  // Every family with samples, in the order declared.
  std::string render();

 private:
  struct Histogram {
    std::vector<uint64_t> counts;  // per bucket, not cumulative
    uint64_t count = 0;
    double sum = 0;
  };
  struct Family {
    std::string name, help;
    Type type;
    std::vector<double> buckets;
    std::map<std::string, double> values;         // rendered labels -> value
    std::map<std::string, Histogram> histograms;  // rendered labels -> histogram
  };
  Family* find(const std::string& name);
  std::mutex mu_;
  std::vector<Family> families_;
  std::string common_;  // rendered `name="value"`, empty for none
};

// `{a="x",b="y"}` with Prometheus' escapes (\\, \", \n); empty for no labels.
std::string render_labels(const Labels& labels);

// The hub's registry, with every family of the hub and of the unit declared.
Registry& metrics();

// Times one call on the unit and counts it when done: by function and
// result (success, refusal with the unit's code, failure with the
// library's cause), its duration, and the last successful call's time.
class CallWatch {
 public:
  explicit CallWatch(std::string function);
  ~CallWatch();
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;
  // The call returned `reply`; reads the library's cause on this thread.
  void done(const std::string& reply);
  // Calls on the unit right now.
  static int in_flight();

 private:
  std::string function_;
  int64_t start_ns_;
  bool finished_ = false;
};

// A request that never reached the unit: the queue was full, its wait ran
// out, the journal could not be written.
void count_refused(const std::string& function, const std::string& cause);

// The name of a library cause (SATLINK_E_* code) as a label value.
std::string_view cause_name(int cause);

}  // namespace hub
