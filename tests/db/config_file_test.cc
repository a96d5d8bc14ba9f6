// The database configuration file: which file is read, the same schema in YAML, JSON and
// INI, what each key does, the error texts, and the directory layout built from options.
#include "util/db_config_file.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/text.h"

namespace zududor::util {
namespace {

namespace fs = std::filesystem;
using util::BloomFilterPolicy;

// A filter policy appears through its own text and a missing one as "none", so two separate
// policies with equal settings compare equal.
std::string describe_cf(const ColumnFamilyOptions& cf) {
  return fmt::format("filter={} block={} restart={} multiplier={} target={} compression={} dynamic={}",
                     cf.filter_policy ? cf.filter_policy->fmt() : "none", cf.block_size, cf.block_restart_interval,
                     cf.level_multiplier, cf.target_file_size, compression_type_name(cf.compression),
                     cf.level_compaction_dynamic_size);
}

// Every value of the record as text, so that two records compare field by field (filter
// policies by their settings, not their identity).
std::string describe(const OpenOptions& o) {
  // An unset directory becomes "none", which keeps it apart from a path that was set.
  const auto dir = [](const std::optional<fs::path>& p) { return p ? p->string() : std::string("none"); };
  // An unset cache capacity or shard count prints as 0 and so equals an explicit 0. A new option
  // needs both a placeholder and an argument: fmt ignores surplus arguments, so a forgotten
  // placeholder would drop the field from the comparison without notice.
  return fmt::format(
      "{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} | system: {} | user: {} | {} {} {} {} {} {}",
      o.write_buffer_size, o.max_write_buffer_number, o.allow_concurrent_memtable_write,
      o.level0_file_num_compaction_trigger, o.level0_slowdown_writes_trigger, o.level0_stop_writes_trigger,
      o.max_background_compactions, o.max_background_flushes, o.max_subcompactions,
      o.compaction_rate_limit_bytes_per_sec, compression_type_name(o.compression), o.block_cache_size,
      o.optimize_filters_for_hits, o.enable_write_ahead_log, o.skip_flush_filters, o.write_sync, o.max_open_files,
      o.max_manifest_file_size, describe_cf(o.system_cf), describe_cf(o.user_cf),
      o.block_cache_capacity.value_or(0), o.block_cache_shards.value_or(0), dir(o.wal_dir), dir(o.sst_dir),
      dir(o.manifest_dir), o.create_if_missing);
}

// Gives each test a new directory of its own and removes it afterwards; the file tests and the
// DbConfig tests use it under two names, which group them in the test output.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
    // pattern holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "zududor-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a failed cleanup can't end the test run.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void write(std::string_view name, std::string_view content) const {
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before a load follows. An existing file of that name is replaced, which several tests use to
    // change the configuration.
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  // "OK", or the display text of the load's error with the file's quoted path replaced by
  // its name.
  std::string load_outcome() const {
    auto loaded = load_db_config(dir_);
    if (loaded) return "OK";
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns a string.
    EXPECT_EQ(loaded.error().kind(), DBError::Kind::Config);
    std::string text = loaded.error().to_string();
    // The directory's name is random, so the quoted path is cut down to the plain file name: an
    // error ending in the full quoted path of config.ini then ends in "in config.ini" and can be
    // compared exactly.
    for (std::string_view name : {"config.yaml", "config.json", "config.ini"}) {
      const std::string quoted = text::debug_path(dir_ / name);
      if (auto at = text.find(quoted); at != std::string::npos) text.replace(at, quoted.size(), name);
    }
    return text;
  }

  DbConfigFile load_ok() const {
    auto loaded = load_db_config(dir_);
    // The streamed error is evaluated only when the check fails, so error() is not called on a
    // successful load.
    EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
    // After a failed load the test goes on with a default configuration; the failure is already
    // recorded.
    return loaded ? *loaded : DbConfigFile{};
  }

  fs::path dir_;
};

using ConfigFileTest = TempDirTest;

TEST_F(ConfigFileTest, NoFileOrAnEmptyOneYieldsTheBuiltInDefaults) {
  const std::string defaults = describe(OpenOptions{});
  DbConfigFile none = load_ok();
  EXPECT_EQ(describe(none.to_open_options()), defaults);
  EXPECT_EQ(none.to_compaction_config(), CompactionStyleConfigFile::default_level_style());
  // Six sizes, starting at 64 MiB (67108864) and growing tenfold from one to the next.
  EXPECT_EQ(CompactionStyleConfigFile::default_level_style().level()->max_level_sizes,
            (std::vector<std::uint64_t>{67108864, 671088640, 6710886400, 67108864000, 671088640000, 6710886400000}));

  // The element type is deduced from the first entry, the one that names std::pair; the other
  // braces convert to it.
  for (auto [name, content] : {std::pair{"config.yaml", "# nothing set\n"}, {"config.json", "{}"},
                               {"config.ini", "; nothing set\n"}}) {
    SCOPED_TRACE(name);
    write(name, content);
    DbConfigFile empty = load_ok();
    EXPECT_EQ(describe(empty.to_open_options()), defaults);
    EXPECT_EQ(empty.to_compaction_config(), CompactionStyleConfigFile::default_level_style());
    // A YAML file left behind would win over the JSON file of the next round, and that one over
    // the INI file, so each is removed before the next is written.
    fs::remove(dir_ / name);
  }
}

// One configuration, written in each of the three formats.
constexpr std::string_view kFullYaml = R"(create_if_missing: false
wal_dir: /data/wal
sst_dir: tables
options:
  write_buffer_size: 1048576
  allow_concurrent_memtable_write: false
  compression: ZstdCompression
  max_open_files: -1
  max_background_flushes: 0
  write_sync: true
system_cf:
  level_compaction_dynamic_size: true
  level_multiplier: 4.5
  target_file_size: 1000
  compression: NoCompression
user_cf:
  level_compaction_dynamic_size: false
  target_file_size: 2000
  compression: SnappyCompression
write:
  sync: true
compaction_style:
  Level:
    max_level_sizes: [100, 1000]
)";

// Holds the same settings as the YAML text; a change to one of the three texts has to be made in
// the others and in the expected options of the test below.
constexpr std::string_view kFullJson = R"({
  "create_if_missing": false,
  "wal_dir": "/data/wal",
  "sst_dir": "tables",
  "options": {"write_buffer_size": 1048576, "allow_concurrent_memtable_write": false,
              "compression": "ZstdCompression", "max_open_files": -1, "max_background_flushes": 0,
              "write_sync": true},
  "system_cf": {"level_compaction_dynamic_size": true, "level_multiplier": 4.5, "target_file_size": 1000,
                "compression": "NoCompression"},
  "user_cf": {"level_compaction_dynamic_size": false, "target_file_size": 2000, "compression": "SnappyCompression"},
  "write": {"sync": true},
  "compaction_style": {"Level": {"max_level_sizes": [100, 1000]}}
})";

// INI has no nesting, so a dotted section name stands for the path of keys, and a list is written
// in brackets as one value. The top-level keys come before the first section header, since a
// header claims the lines after it.
constexpr std::string_view kFullIni = R"(; settings of this database
create_if_missing = false
wal_dir = /data/wal
sst_dir = tables

[options]
write_buffer_size = 1048576
allow_concurrent_memtable_write = false
compression = ZstdCompression
max_open_files = -1
max_background_flushes = 0
write_sync = true

[system_cf]
level_compaction_dynamic_size = true
level_multiplier = 4.5
target_file_size = 1000
compression = NoCompression

[user_cf]
level_compaction_dynamic_size = false
target_file_size = 2000
compression = SnappyCompression

[write]
sync = true

[compaction_style.Level]
max_level_sizes = [100, 1000]
)";

// Builds the expected options by hand once per format and compares them as text, so a difference
// between formats shows up as a failure under the name of the file.
TEST_F(ConfigFileTest, TheThreeFormatsReadTheSameSchema) {
  for (auto [name, content] : {std::pair{"config.yaml", kFullYaml}, {"config.json", kFullJson},
                               {"config.ini", kFullIni}}) {
    SCOPED_TRACE(name);
    write(name, content);
    const DbConfigFile file = load_ok();
    const OpenOptions o = file.to_open_options();

    // Starts from the built-in defaults, so what the files don't mention must come out unchanged.
    OpenOptions expected;
    expected.create_if_missing = false;
    expected.wal_dir = "/data/wal";
    expected.sst_dir = dir_ / "tables";  // relative: inside the database directory
    expected.write_buffer_size = 1048576;
    expected.allow_concurrent_memtable_write = false;
    expected.compression = CompressionType::ZstdCompression;
    expected.max_open_files = -1;
    expected.max_background_flushes = 0;
    expected.write_sync = true;  // from write.sync; options.write_sync is ignored
    expected.system_cf.level_compaction_dynamic_size = true;
    expected.system_cf.level_multiplier = 4.5;
    expected.system_cf.target_file_size = 1000;
    expected.system_cf.compression = CompressionType::NoCompression;
    expected.user_cf.level_multiplier = 10.0;  // the section's default, not the built-in 0.0
    // The false that the files give for this family's dynamic level size is not set here, because
    // it equals the built-in value.
    expected.user_cf.target_file_size = 2000;
    expected.user_cf.compression = CompressionType::SnappyCompression;
    EXPECT_EQ(describe(o), describe(expected));

    // The sections' fixed settings, each with its own fresh policy.
    EXPECT_NE(dynamic_cast<const BloomFilterPolicy*>(o.user_cf.filter_policy.get()), nullptr);
    // Different pointers: the two families must not share one policy object, which the text
    // comparison above can't show.
    EXPECT_NE(o.user_cf.filter_policy, o.system_cf.filter_policy);

    const CompactionStyleConfigFile style = file.to_compaction_config();
    // level() is null for a style that is not Level, so this has to stop the test before the next
    // line uses the pointer.
    ASSERT_NE(style.level(), nullptr);
    EXPECT_EQ(style.level()->max_level_sizes, (std::vector<std::uint64_t>{100, 1000}));
    fs::remove(dir_ / name);
  }
}

// The JSON and INI files are broken on purpose: the load succeeds only if it leaves them alone
// once a YAML file is there. The values 50 and 51 tell which file was read.
TEST_F(ConfigFileTest, YamlWinsOverJsonAndJsonOverIni) {
  write("config.json", "{ this is not json");
  write("config.ini", "not ini either");
  write("config.yaml", "options:\n  level0_stop_writes_trigger: 50\n");
  EXPECT_EQ(load_ok().to_open_options().level0_stop_writes_trigger, 50u);

  fs::remove(dir_ / "config.yaml");
  // Overwrites the broken JSON; the broken INI file stays and must still not be looked at.
  write("config.json", R"({"options": {"level0_stop_writes_trigger": 51}})");
  EXPECT_EQ(load_ok().to_open_options().level0_stop_writes_trigger, 51u);

  // A faulty first file fails the load; the next one is not tried.
  write("config.yaml", "options: [1,\n");
  // rfind from position 0 is a test for a prefix. The parser's own wording in the middle is left
  // unchecked; the parts around it are what matters.
  EXPECT_EQ(load_outcome().rfind("Config error: ", 0), 0u);
  // The valid JSON file is still there, so an error that names config.yaml shows that there is no
  // falling back.
  EXPECT_NE(load_outcome().find(" in config.yaml"), std::string::npos) << load_outcome();
}

// Covers the three ways YAML writes null (a tilde, nothing, the word) and keys the schema doesn't
// know, such as the misspelt write_buffer_sise, which are skipped without an error.
TEST_F(ConfigFileTest, AbsentNullAndUnknownKeysLeaveDefaults) {
  write("config.yaml", R"(wal_dir: ~
create_if_missing:
system_cf: null
options:
  write_buffer_sise: 5
  level0_stop_writes_trigger: 50
  compression: null
extra_section:
  nested: [1, {a: b}]
user_cf:
  level_compaction_dynamic_size: true
  target_file_size: 5
  compression: Lz4Compression
  block_size: 1
)");
  const DbConfigFile file = load_ok();
  // Null leaves the optional empty, the same as a missing key; a null section is also spared the
  // check for its required keys.
  EXPECT_EQ(file.wal_dir, std::nullopt);
  EXPECT_EQ(file.system_cf, std::nullopt);

  // Neither block_size nor the compression of user_cf is set here: the section ignores the first,
  // and Lz4Compression is already the built-in value.
  OpenOptions expected;
  expected.level0_stop_writes_trigger = 50;
  expected.user_cf.level_compaction_dynamic_size = true;
  expected.user_cf.target_file_size = 5;
  expected.user_cf.level_multiplier = 10.0;
  EXPECT_EQ(describe(file.to_open_options()), describe(expected));
}

// Quoted numbers and booleans are converted to the type of the field. One trigger is given as "7"
// and its neighbour as a bare 7, and both must arrive as the same value.
TEST_F(ConfigFileTest, NumbersAndBooleansMayBeText) {
  write("config.json", R"({"create_if_missing": "false",
    "options": {"level0_file_num_compaction_trigger": "7", "level0_slowdown_writes_trigger": 7,
                "enable_write_ahead_log": "true", "max_open_files": "-1"},
    "user_cf": {"level_compaction_dynamic_size": "true", "target_file_size": "9", "compression": "NoCompression",
                "level_multiplier": "2.5"}})");
  const OpenOptions o = load_ok().to_open_options();
  EXPECT_FALSE(o.create_if_missing);
  EXPECT_EQ(o.level0_file_num_compaction_trigger, 7u);
  EXPECT_EQ(o.level0_slowdown_writes_trigger, 7u);
  EXPECT_TRUE(o.enable_write_ahead_log);
  // The sign must survive the conversion from text, since -1 is a valid value for this field.
  EXPECT_EQ(o.max_open_files, -1);
  EXPECT_TRUE(o.user_cf.level_compaction_dynamic_size);
  EXPECT_EQ(o.user_cf.target_file_size, 9u);
  EXPECT_EQ(o.user_cf.level_multiplier, 2.5);
}

// A relative path from the file is joined to the database directory, not to the working directory
// of the process; an absolute one is kept.
TEST_F(ConfigFileTest, RelativeDirectoriesBelongToTheDatabaseDirectory) {
  write("config.ini", "wal_dir = logs\nsst_dir = ../shared/sst\nmanifest_dir = /abs/manifest\n");
  const OpenOptions o = load_ok().to_open_options();
  EXPECT_EQ(o.wal_dir, dir_ / "logs");
  // Paths compare element by element, so this also requires that the ".." is kept and not
  // resolved.
  EXPECT_EQ(o.sst_dir, dir_ / "../shared/sst");
  EXPECT_EQ(o.manifest_dir, fs::path("/abs/manifest"));

  // from_open_options takes a directory as it is given, so the joining has to be done by then, and
  // must not happen a second time here.
  const DbConfig config = DbConfig::from_open_options(dir_, CompactionStyleConfigFile::default_level_style(), o);
  EXPECT_EQ(config.wal_dir, dir_ / "logs");
}

TEST_F(ConfigFileTest, ReadsFromADirectoryWhoseNameIsNotUtf8) {
  // The bytes 0xff and 0xfe never occur in UTF-8, so a loader that passed the path through a
  // checked text conversion would fail here.
  const fs::path odd = dir_ / "db-\xff\xfe";
  fs::create_directory(odd);
  std::ofstream(odd / "config.yaml") << "options:\n  max_subcompactions: 9\n";
  auto loaded = load_db_config(odd);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->to_open_options().max_subcompactions, 9u);
}

// The views point at string literals, which live as long as the program, so the table needs no
// copies.
struct ErrorCase {
  std::string_view file;
  std::string_view content;
  std::string_view error;  // after "Config error: "; the file's path shown by its name
};

// Each case is the sole configuration file while it is loaded, and its whole error text is
// compared, so wording, key path and position are all fixed by this table.
TEST_F(ConfigFileTest, FaultyFilesFailWithTheReadersError) {
  // Lines and columns count from 1. A bad value is reported where it starts: "  max_open_files: "
  // is 18 characters long, so the value is at column 19. A duplicate or missing key is reported at
  // the start of the mapping or section that should hold it, not at the second copy. In the last
  // case the alias refers to the mapping that contains it, so expanding it would never end.
  const ErrorCase cases[] = {
      // Keys given twice.
      {"config.yaml", "options:\n  write_buffer_size: 1\n  write_buffer_size: 2\n",
       "duplicate field `write_buffer_size` for key `options` at line 2 column 3"},
      {"config.json", R"({"write": {"sync": true}, "write": {"sync": false}})",
       "duplicate field `write` at line 1 column 1"},
      {"config.ini", "[options]\nwrite_buffer_size = 1\n[options]\nwrite_buffer_size = 2\n",
       "duplicate field `write_buffer_size` for key `options` at line 1 column 1"},
      // Wrong types and out-of-range numbers.
      {"config.yaml", "options:\n  compression: lz4compression\n",
       "unknown variant `lz4compression`, expected one of `NoCompression`, `SnappyCompression`, "
       "`ZlibCompression`, `Bz2Compression`, `Lz4Compression`, `ZstdCompression` for key `options.compression` "
       "at line 2 column 16"},
      {"config.yaml", "options:\n  write_sync: maybe\n",
       "invalid type: string \"maybe\", expected a boolean for key `options.write_sync` at line 2 column 15"},
      {"config.yaml", "options:\n  max_open_files: 2147483648\n",
       "invalid value: integer `2147483648`, expected i32 for key `options.max_open_files` at line 2 column 19"},
      {"config.json", R"({"options": {"write_buffer_size": -5}})",
       "invalid value: integer `-5`, expected u64 for key `options.write_buffer_size` at line 1 column 35"},
      {"config.ini", "[options]\nblock_cache_size = big\n",
       "invalid type: string \"big\", expected u64 for key `options.block_cache_size` at line 2 column 20"},
      {"config.yaml", "user_cf: fast\n",
       "invalid type: string \"fast\", expected struct ColumnFamilyOptions for key `user_cf` at line 1 column 10"},
      {"config.yaml", "wal_dir: [a]\n",
       "invalid type: sequence, expected a string for key `wal_dir` at line 1 column 10"},
      {"config.json", "[1, 2]", "invalid type: integer `1`, expected a boolean for key `create_if_missing` at line 1 column 2"},
      {"config.yaml", "just text\n", "invalid type: string \"just text\", expected struct DbConfigFile at line 1 column 1"},
      // Required keys of the sections.
      {"config.yaml",
       "user_cf:\n  level_compaction_dynamic_size: true\n  compression: Lz4Compression\n",
       "missing field `target_file_size` for key `user_cf` at line 2 column 3"},
      {"config.ini", "[system_cf]\ntarget_file_size = 1\n",
       "missing field `level_compaction_dynamic_size` for key `system_cf` at line 1 column 1"},
      {"config.json", R"({"write": {}})", "missing field `sync` for key `write` at line 1 column 11"},
      // Compaction styles.
      {"config.yaml", "compaction_style:\n  Tiered: {}\n",
       "unknown variant `Tiered`, expected `Level` or `Universal` for key `compaction_style` at line 2 column 3"},
      {"config.yaml", "compaction_style: Level\n",
       "invalid type: unit variant, expected struct variant for key `compaction_style.Level` at line 1 column 19"},
      {"config.json", R"({"compaction_style": {"Level": {}}})",
       "missing field `max_level_sizes` for key `compaction_style.Level` at line 1 column 32"},
      {"config.ini", "[compaction_style.Level]\nmax_level_sizes = [1, x]\n",
       "invalid type: string \"x\", expected u64 for key `compaction_style.Level.max_level_sizes` at line 2 column 23"},
      {"config.yaml", "compaction_style:\n  Universal:\n    max_file_count: 8\n",
       "missing field `max_total_size` for key `compaction_style.Universal` at line 3 column 5"},
      {"config.yaml", "compaction_style:\n  Universal:\n    max_file_count: 8\n    max_total_size: 1073741824\n",
       "compaction style `Universal` is not supported for key `compaction_style` at line 2 column 3"},
      {"config.ini", "[compaction_style.Universal]\nmax_file_count = 8\nmax_total_size = -1\n",
       "invalid value: integer `-1`, expected u64 for key `compaction_style.Universal.max_total_size` at line 3 "
       "column 18"},
      // Syntax.
      {"config.json", R"({"options": })", "expected value at line 1 column 13"},
      {"config.ini", "[options\nx = 1\n", "expected `]` at the end of a section header at line 1 column 1"},
      {"config.ini", "[options]\n  stray words\n", "expected `key = value` or `[section]` at line 2 column 3"},
      {"config.ini", "[options..x]\n", "empty name in section header at line 1 column 1"},
      {"config.ini", " = 5\n", "empty key at line 1 column 2"},
      {"config.yaml", "cycle: &x\n  again: *x\n", "recursion limit exceeded at line 1 column 8"},
  };
  for (const ErrorCase& c : cases) {
    // Names the faulty content in a failure message, as many cases share one file name.
    SCOPED_TRACE(c.content);
    write(c.file, c.content);
    EXPECT_EQ(load_outcome(), fmt::format("Config error: {} in {}", c.error, c.file));
    // Without this a YAML case would hide the JSON or INI case after it.
    fs::remove(dir_ / c.file);
  }
}

// Here the middle of the text comes from the YAML parser, so the test checks just the prefix and
// that a position is given.
TEST_F(ConfigFileTest, YamlSyntaxErrorsAndUnreadableFilesFail) {
  write("config.yaml", "options: [1,\n");
  const std::string syntax = load_outcome();
  EXPECT_EQ(syntax.rfind("Config error: ", 0), 0u) << syntax;
  EXPECT_NE(syntax.find(" at line "), std::string::npos) << syntax;
  fs::remove(dir_ / "config.yaml");

  // A directory in the file's place is still chosen by its name, and reading it fails with the
  // system's message; it is not passed over as if the file were absent.
  fs::create_directory(dir_ / "config.json");
  EXPECT_EQ(load_outcome(), "Config error: cannot read the file: Is a directory in config.json");
}

// The key under options is accepted but has no effect; the first half would fail if it were
// carried over, the second if the write section were not.
TEST_F(ConfigFileTest, WriteSyncComesOnlyFromTheWriteSection) {
  write("config.yaml", "options:\n  write_sync: true\n");
  EXPECT_FALSE(load_ok().to_open_options().write_sync);
  write("config.yaml", "write:\n  sync: true\n");
  EXPECT_TRUE(load_ok().to_open_options().write_sync);
}

// An empty list is a value of its own and must not fall back to the default sizes. Two sections of
// the same name are merged as long as no key repeats; a repeated key is an error, as the table
// above shows.
TEST_F(ConfigFileTest, IniListsAndRepeatedSections) {
  write("config.ini", R"(# comment
[compaction_style.Level]
max_level_sizes = []
[options]
max_subcompactions = 3
[options]
max_background_compactions = 5
)");
  DbConfigFile file = load_ok();
  ASSERT_NE(file.to_compaction_config().level(), nullptr);
  EXPECT_TRUE(file.to_compaction_config().level()->max_level_sizes.empty());
  // The 3 and the 5 come from different [options] sections, so the second must add to the first,
  // not replace it.
  EXPECT_EQ(file.to_open_options().max_subcompactions, 3u);
  EXPECT_EQ(file.to_open_options().max_background_compactions, 5u);

  write("config.ini", "[compaction_style.Level]\nmax_level_sizes = [ 7 ]\n");
  // The braces make a list with the single element 7, not seven zeros. Blanks inside the brackets
  // of the file must not become part of the number.
  EXPECT_EQ(load_ok().to_compaction_config().level()->max_level_sizes, std::vector<std::uint64_t>{7});
}

// ---- DbConfig ----

using DbConfigTest = TempDirTest;

// Unset directories get fixed names below the database path, and set ones are taken over
// unchanged.
TEST_F(DbConfigTest, ResolvesDirectoriesAndSharesOptions) {
  OpenOptions options;
  options.write_buffer_size = 5;
  const CompactionStyleConfigFile style{CompactionStyleConfigFile::Level{{1, 2}}};

  const DbConfig defaults = DbConfig::from_open_options(dir_, style, options);
  EXPECT_EQ(defaults.path, dir_);
  EXPECT_EQ(defaults.wal_dir, dir_ / "wal");
  EXPECT_EQ(defaults.sst_dir, dir_ / "sst");
  EXPECT_EQ(defaults.manifest_dir, dir_ / "manifest");
  EXPECT_EQ(*defaults.compaction_style, style);
  EXPECT_EQ(defaults.options->write_buffer_size, 5u);
  // The same pointer: the options are copied, but the copy goes on sharing the caller's filter
  // policy.
  EXPECT_EQ(defaults.options->user_cf.filter_policy, options.user_cf.filter_policy);

  options.wal_dir = "/w";
  options.sst_dir = "relative/sst";  // a caller's relative directory is used as given
  options.manifest_dir = "/m";
  const DbConfig moved = DbConfig::from_open_options(dir_, style, options);
  EXPECT_EQ(moved.wal_dir, fs::path("/w"));
  EXPECT_EQ(moved.sst_dir, fs::path("relative/sst"));
  EXPECT_EQ(moved.manifest_dir, fs::path("/m"));

  const DbConfig copy = moved;
  // Compares pointers, not contents: copies of a configuration refer to one options object and one
  // style object.
  EXPECT_EQ(copy.options, moved.options);
  EXPECT_EQ(copy.compaction_style, moved.compaction_style);
}

// Neither the database directory nor the three levels above the log directory's last part exist
// yet, so parents have to be created too. The second call finds all of it in place and must
// succeed.
TEST_F(DbConfigTest, CreateDirsMakesTheLayoutAndIsRepeatable) {
  OpenOptions options;
  options.wal_dir = dir_ / "elsewhere/deep/wal";
  const DbConfig config =
      DbConfig::from_open_options(dir_ / "db", CompactionStyleConfigFile::default_level_style(), options);
  ASSERT_TRUE(config.create_dirs().has_value());
  for (const fs::path& p : {config.path, config.wal_dir, config.sst_dir, config.manifest_dir}) {
    EXPECT_TRUE(fs::is_directory(p)) << p;
  }
  EXPECT_TRUE(config.create_dirs().has_value());

  // A file where a directory belongs stops the sequence with an I/O error.
  fs::remove(config.manifest_dir);
  // The manifest directory was still empty, so it could be removed, and a plain file now has its
  // name. Creating the directory must fail and not accept the file.
  std::ofstream(config.manifest_dir) << "in the way";
  auto blocked = config.create_dirs();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), DBError::Kind::Io);
}

// Walks through the four combinations of the CURRENT file and the manifest directory: neither, the
// file alone, both, the directory alone. Just having both counts as a database.
TEST_F(DbConfigTest, ExistingDatabaseNeedsCurrentAndManifestDirectory) {
  const DbConfig config =
      DbConfig::from_open_options(dir_, CompactionStyleConfigFile::default_level_style(), OpenOptions{});
  EXPECT_FALSE(config.looks_like_existing_db());
  std::ofstream(dir_ / "CURRENT") << "MANIFEST-000001\n";
  EXPECT_FALSE(config.looks_like_existing_db());
  // The log and table directories are not created in this test, so the answer can't depend on
  // them.
  fs::create_directory(config.manifest_dir);
  EXPECT_TRUE(config.looks_like_existing_db());
  fs::remove(dir_ / "CURRENT");
  EXPECT_FALSE(config.looks_like_existing_db());
}

}  // namespace
}  // namespace zududor::util
