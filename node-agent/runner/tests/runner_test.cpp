/*
 * Exercises the registry with bare CancelFlags, without running a shard, and the result store
 * mostly against files in a temporary folder. CancelFlags copies share their state, so a test
 * raises flags through the runner and reads the effect on its own copies. Store tests either write
 * and read back a record, or plant text at a key's path and check whether load accepts it.
 */
#include "runner/runner.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"

#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

using testing::TempDir;

// An unreadable file gives an empty text, so callers must check for expected content before
// cutting pieces out of it.
std::string read_file(const std::filesystem::path& path) { return read_file_text(path).value_or(""); }

// Plants text without going through the store. Binary mode keeps line endings and invalid bytes
// exactly as given, and opening the stream replaces any earlier content.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The registry never runs anything, so no executor is needed.
Runner make_runner(const std::filesystem::path& dir) { return Runner(nullptr, IdempotencyStore(dir)); }

TEST(Runner, CancelReachesOnlyTheRegisteredShard) {
  TempDir dir;
  auto runner = make_runner(dir.path());
  CancelFlags a;
  CancelFlags b;
  runner.register_flags("t-a", a);
  runner.register_flags("t-b", b);
  EXPECT_EQ(runner.running_count(), 2u);

  EXPECT_TRUE(runner.cancel(TaskCancel{"t-a", "hub", 5}));
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(a.is_preempted());
  // Asks for either flag at once: the other shard must be neither cancelled nor preempted.
  EXPECT_FALSE(b.should_stop());
  EXPECT_FALSE(runner.cancel(TaskCancel{"unknown", std::nullopt, std::nullopt}));

  runner.preempt_all();
  runner.preempt_all();  // raising twice changes nothing
  // The first shard was cancelled above but is still registered, so the preemption reaches it as
  // well.
  EXPECT_TRUE(a.is_preempted() && b.is_preempted());

  runner.unregister("t-a", a);
  runner.unregister("t-a", a);  // a missing entry is no error
  EXPECT_EQ(runner.running_count(), 1u);
}

TEST(Runner, AReusedTaskIdKeepsTheLaterShardRegistered) {
  TempDir dir;
  auto runner = make_runner(dir.path());
  CancelFlags first;
  CancelFlags second;
  runner.register_flags("t", first);
  runner.register_flags("t", second);
  EXPECT_EQ(runner.running_count(), 1u);

  // Both shards used the id "t", and the second registration replaced the first, so the cancel can
  // reach only the later flags.
  runner.cancel(TaskCancel{"t", std::nullopt, std::nullopt});
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_TRUE(second.is_cancelled());

  // The first shard ending must not take the second's entry with it.
  runner.unregister("t", first);
  EXPECT_EQ(runner.running_count(), 1u);
  runner.unregister("t", second);
  EXPECT_EQ(runner.running_count(), 0u);
}

TEST(Runner, PreemptWithNothingRegisteredDoesNothing) {
  TempDir dir;
  auto runner = make_runner(dir.path());
  runner.preempt_all();
  EXPECT_EQ(runner.running_count(), 0u);
}

TEST(IdempotencyStore, NamesRecordsByTheKeysDigest) {
  // The folder need not exist: path_for only computes a name.
  IdempotencyStore store("/state/idempotency");
  // Eight digest bytes make 16 hex digits, here the start of the SHA-256 of "abc".
  EXPECT_EQ(store.path_for("abc"), "/state/idempotency/ba7816bf8f01cfea.json");
  EXPECT_EQ(store.path_for(""), "/state/idempotency/e3b0c44298fc1c14.json");
}

TEST(IdempotencyStore, OpensInTheStateFolderWithoutTouchingIt) {
  TempDir dir;
  auto store = IdempotencyStore::open(StateFolder(dir / "home"));
  EXPECT_EQ(store.dir(), dir / "home" / "idempotency");
  // Neither building the StateFolder nor opening the store may create the home folder; that waits
  // for the first store call.
  EXPECT_FALSE(std::filesystem::exists(dir / "home"));
}

TEST(IdempotencyStore, WritesThePrettyRecordAndReadsItBack) {
  TempDir dir;
  IdempotencyStore store(dir / "idempotency");
  // The payload's keys are given with status first, while the text below expects artifacts, error,
  // status: the writer sorts them.
  Json result = {{"payload", {{"status", "succeeded"}, {"artifacts", Json::array()}, {"error", Json::object()}}},
                 {"type", "task.result"}};
  ASSERT_TRUE(store.store("abc", result).has_value());

  auto text = read_file(store.path_for("abc"));
  auto at = text.find("\"recorded_at\": \"");
  ASSERT_NE(at, std::string::npos);
  // Skips the 16 characters of the searched label and takes the 24 of a timestamp with
  // milliseconds, such as 2026-01-01T00:00:00.000Z. The time varies by run, so it is copied into
  // the expected text.
  auto stamp = text.substr(at + 16, 24);
  EXPECT_EQ(text,
            "{\n"
            "  \"key\": \"abc\",\n"
            "  \"recorded_at\": \"" + stamp + "\",\n"
            "  \"result\": {\n"
            "    \"payload\": {\n"
            "      \"artifacts\": [],\n"
            "      \"error\": {},\n"
            "      \"status\": \"succeeded\"\n"
            "    },\n"
            "    \"type\": \"task.result\"\n"
            "  }\n"
            "}");
  auto loaded = store.load("abc");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->key, "abc");
  EXPECT_EQ(loaded->recorded_at, stamp);
  EXPECT_EQ(loaded->result, result);

  // A later store replaces the record, and no temporary file stays behind.
  ASSERT_TRUE(store.store("abc", Json(nullptr)).has_value());
  ASSERT_TRUE(store.load("abc").has_value());
  // A stored null is still a record: load returns a value whose result is null, unlike a missing
  // record, which gives no value.
  EXPECT_TRUE(store.load("abc")->result.is_null());
  // Counts the folder's entries: one record after two stores of the same key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "idempotency"), {}), 1);
}

TEST(IdempotencyStore, TreatsEveryDoubtfulRecordAsAbsent) {
  TempDir dir;
  IdempotencyStore store(dir / "idempotency");
  struct Case {
    const char* name;
    std::string text;
    bool found;
  };
  // Only the record's own three fields must be unique, so a repeated "x" or a repeat inside the
  // result is accepted while a second "key" is not. The array form needs exactly three elements,
  // in field order. The "abd" record sits in the file for "abc", as it would if their shortened
  // digests matched.
  const Case cases[] = {
      {"object", R"({"key":"abc","recorded_at":"t","result":{"a":1}})", true},
      {"trailing blanks", "{\"key\":\"abc\",\"recorded_at\":\"t\",\"result\":1} \r\n\t", true},
      {"extra keys", R"({"key":"abc","more":1,"recorded_at":"t","result":1})", true},
      {"null result", R"({"key":"abc","recorded_at":"t","result":null})", true},
      {"array form", R"(["abc","t",{"status":"failed"}])", true},
      {"array of two", R"(["abc","t"])", false},
      {"array of four", R"(["abc","t",1,2])", false},
      {"missing result", R"({"key":"abc","recorded_at":"t"})", false},
      {"repeated key", R"({"key":"abc","key":"abc","recorded_at":"t","result":1})", false},
      {"repeated result", R"({"key":"abc","recorded_at":"t","result":1,"result":2})", false},
      {"repeated extra key", R"({"x":1,"key":"abc","x":2,"recorded_at":"t","result":1})", true},
      {"repeated key inside the result", R"({"key":"abc","recorded_at":"t","result":{"key":1,"key":2}})", true},
      {"trailing text", R"({"key":"abc","recorded_at":"t","result":1} x)", false},
      {"other key", R"({"key":"abd","recorded_at":"t","result":1})", false},
      {"not json", "garbage", false},
      {"not utf-8", "{\"key\":\"abc\",\"recorded_at\":\"\xff\",\"result\":1}", false},
      {"too deep", R"({"key":"abc","recorded_at":"t","result":)" + std::string(200, '[') + std::string(200, ']') + "}",
       false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, the one load("abc") opens, whatever key the text itself
    // names.
    write_file(store.path_for("abc"), c.text);
    EXPECT_EQ(store.load("abc").has_value(), c.found) << c.name;
  }
  std::filesystem::remove(store.path_for("abc"));
  EXPECT_FALSE(store.load("abc").has_value()) << "missing file";
}

TEST(IdempotencyStore, FailsEveryStoreWhenItsFolderCannotBeMade) {
  TempDir dir;
  write_file(dir / "plain-file", "x");
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // the user's permissions are. The store reports that error, while load just finds nothing.
  IdempotencyStore store(dir / "plain-file" / "idempotency");
  EXPECT_FALSE(store.store("k", Json(1)).has_value());
  EXPECT_FALSE(store.load("k").has_value());
}

}  // namespace
}  // namespace ostrel
