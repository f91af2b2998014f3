// The monitoring examples in packaging/monitoring, checked with the tools a user runs them in:
// promtool for the scrape configuration and the alert rules (and when the rules fire), the
// dashboard's queries parsed as PromQL, and every metric they name one the endpoint serves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/metrics.hpp"
#include "process.hpp"
#include "scrape.hpp"

namespace velmor::metrics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kMonitoring = fs::path(VELMOR_SOURCE_DIR) / "packaging" / "monitoring";

test::ProcessResult run(const std::vector<std::string>& argv) {
    test::ProcessOptions options;
    options.timeout = 60s;
    return test::run_process(argv, options);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Monitoring, TheScrapeConfigurationAndTheAlertRulesPassPromtool) {
    for (const std::vector<std::string>& check :
         {std::vector<std::string>{"promtool", "check", "config", (kMonitoring / "prometheus.yml").string()},
          std::vector<std::string>{"promtool", "check", "rules", (kMonitoring / "alerts.yml").string()}}) {
        SCOPED_TRACE(check[2]);
        const test::ProcessResult r = run(check);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }
}

TEST(Monitoring, TheAlertsFireWhenTheyShouldAndOnlyThen) {
    // Not streaming for 30 s, silent for 5 min, underruns rising; and not for a single underrun.
    const test::ProcessResult r = run({"promtool", "test", "rules", (kMonitoring / "alerts_test.yml").string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(Monitoring, TheDashboardIsJsonWhoseQueriesParse) {
    // Python reads the JSON (failing on anything that is not) and writes every panel's query,
    // Grafana's variables filled in, as a recording rule that promtool then parses.
    const fs::path rules = fs::path(VELMOR_BINARY_DIR) / ("dashboard-queries-" + std::to_string(::getpid()) + ".yml");
    const char* extract = R"(
import json, sys
dashboard = json.load(open(sys.argv[1]))
exprs = [t["expr"] for p in dashboard["panels"] for t in p.get("targets", [])]
if not exprs:
    sys.exit("no queries in the dashboard")
for name, value in (("$__rate_interval", "1m"), ("$__range", "1h"), ("$instance", ".+")):
    exprs = [e.replace(name, value) for e in exprs]
rules = {"groups": [{"name": "dashboard", "rules": [{"record": "dashboard:query_%d" % i, "expr": e} for i, e in enumerate(exprs)]}]}
json.dump(rules, open(sys.argv[2], "w"))
print(len(exprs))
)";
    const test::ProcessResult extracted =
        run({"python3", "-c", extract, (kMonitoring / "velmor-broadcaster-dashboard.json").string(), rules.string()});
    ASSERT_EQ(extracted.exit_code, 0) << extracted.out << extracted.err;
    const test::ProcessResult checked = run({"promtool", "check", "rules", rules.string()});
    fs::remove(rules);
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
}

TEST(Monitoring, EveryMetricTheExamplesNameIsOneTheEndpointServes) {
    auto metrics = Metrics::start(Config{{"127.0.0.1", 0}, "0.1.0", "stage", "mixer:5005", 2, {0.001, 0.01}});
    ASSERT_TRUE(metrics) << metrics.error().joined();
    metrics->registration_rejected("unknown sender");
    const test::HttpResponse scraped = test::http_get("127.0.0.1", metrics->port(), "/metrics");
    ASSERT_EQ(scraped.error, "");
    std::set<std::string> served;
    std::istringstream lines(scraped.body);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() == '#') continue;
        served.insert(line.substr(0, line.find_first_of("{ ")));
    }
    ASSERT_THAT(served, ::testing::Contains("velmor_broadcaster_send_delay_seconds_bucket"));

    const std::regex name("velmor_broadcaster_[a-z0-9_]+");
    for (const char* file : {"alerts.yml", "alerts_test.yml", "velmor-broadcaster-dashboard.json"}) {
        SCOPED_TRACE(file);
        const std::string text = read_file(kMonitoring / file);
        std::set<std::string> named;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
            named.insert(it->str());
        }
        EXPECT_FALSE(named.empty());
        for (const std::string& n : named) EXPECT_THAT(served, ::testing::Contains(n));
    }
}

}  // namespace
}  // namespace velmor::metrics
