// vortenhalsko-scored for its operator: health, readiness and metrics.
#include <gtest/gtest.h>

#include <string>

#include "Metrics.h"
#include "ServiceFixtures.h"
#include "scores/TopScores.h"

TEST(ServiceOperationsTest, AnswersHealthReadinessAndMetricsWithoutPlayerData) {
    RealService service;
    EXPECT_EQ(get(service, "/healthz").status, 200);

    Score entry("Secret Player Name", 4242, 0.5, 0.25, 0.1);
    ASSERT_EQ(get(service, "/scores?op=submit&value=" + webForm(entry)).status, 200);
    ASSERT_EQ(get(service, "/scores?op=getscores").status, 200);
    EXPECT_EQ(get(service, "/readyz").status, 200);

    Answer scraped = get(service, "/metrics");
    ASSERT_EQ(scraped.status, 200);
    for (const char* expected :
         {"# TYPE vortenhalsko_requests_total counter\n", "vortenhalsko_requests_total{kind=\"getscores\",status=\"200\"} ",
          "vortenhalsko_requests_total{kind=\"submit\",status=\"200\"} ", "# TYPE vortenhalsko_request_seconds histogram\n",
          "vortenhalsko_request_seconds_bucket{kind=\"getscores\",le=\"+Inf\"} ", "vortenhalsko_connections ",
          "vortenhalsko_list_render_seconds_count "})
        EXPECT_NE(scraped.body.find(expected), std::string::npos) << expected << "\n" << scraped.body;
    for (const char* secret : {"Secret", "4242", "127.0.0.1"})
        EXPECT_EQ(scraped.body.find(secret), std::string::npos) << secret;
}

TEST(ServiceOperationsTest, ServesMetricsOnlyToTheAddressesAllowed) {
    ServiceOptions options;
    options.dataArchive.clear();
    options.log = false;
    ASSERT_TRUE(options.metricsAllowed.add("192.0.2.0/24"));
    RealService service(options, "");
    EXPECT_EQ(get(service, "/metrics").status, 403);
    EXPECT_EQ(get(service, "/healthz").status, 200);  // health stays open to the balancer
}
