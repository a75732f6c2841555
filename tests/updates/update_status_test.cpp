#include <gtest/gtest.h>

#include "updates/status.hpp"

namespace palvorn {
namespace {

TEST(UpdateStatus, AnswerAndEventForms) {
  struct Case {
    UpdateStatus status;
    const char* answer;  // "status" first, then declaration order
    const char* event;   // sorted members
  } cases[] = {
      {UpdateIdle{}, R"({"status":"idle"})", R"({"status":"idle"})"},
      {UpdateChecking{}, R"({"status":"checking"})", R"({"status":"checking"})"},
      {UpdateDownloading{"1.5.0", std::nullopt},
       R"({"status":"downloading","version":"1.5.0","percent":null})",
       R"({"percent":null,"status":"downloading","version":"1.5.0"})"},
      {UpdateDownloading{"1.5.0", 100}, R"({"status":"downloading","version":"1.5.0","percent":100})",
       R"({"percent":100,"status":"downloading","version":"1.5.0"})"},
      {UpdateReady{"1.5.0", std::nullopt}, R"({"status":"ready","version":"1.5.0","notes":null})",
       R"({"notes":null,"status":"ready","version":"1.5.0"})"},
      {UpdateReady{"2.0.0-rc.1", "Fixes \"quotes\"\nand lines"},
       R"({"status":"ready","version":"2.0.0-rc.1","notes":"Fixes \"quotes\"\nand lines"})",
       R"({"notes":"Fixes \"quotes\"\nand lines","status":"ready","version":"2.0.0-rc.1"})"},
      {UpdateUpToDate{}, R"({"status":"upToDate"})", R"({"status":"upToDate"})"},
      {UpdateError{"`Download request failed with status: 404 Not Found`"},
       R"({"status":"error","message":"`Download request failed with status: 404 Not Found`"})",
       R"({"message":"`Download request failed with status: 404 Not Found`","status":"error"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_status_text(c.status), c.answer);
    EXPECT_EQ(update_status_to_json(c.status).dump(), c.event);
    // The answer form is valid JSON with the same content.
    EXPECT_EQ(nlohmann::json::parse(c.answer), update_status_to_json(c.status));
  }
}

TEST(UpdateStatus, InvalidUtf8InAServerTextStillWrites) {
  UpdateError status{std::string("bad \xff byte")};
  auto text = update_status_text(status);
  nlohmann::json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(text));
  EXPECT_EQ(parsed.value("status", ""), "error");
  EXPECT_EQ(text.rfind(R"({"status":"error","message":"bad )", 0), 0u);
}

TEST(Updates, SnapshotReadsIdleUntilAStatusIsStored) {
  Updates updates;
  EXPECT_EQ(update_status_snapshot(updates), UpdateStatus{UpdateIdle{}});
  updates.store_status(UpdateError{"x"});
  EXPECT_EQ(update_status_snapshot(updates), UpdateStatus{UpdateError{"x"}});
}

}  // namespace
}  // namespace palvorn
