// Finding and reading the configuration file of a database directory.
#include "util/db_config_file.h"

#include <array>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "util/config_document.h"
#include "util/file_util.h"
#include "util/json/read.h"
#include "util/json/value_reader.h"
#include "util/text.h"

namespace zududor::util {

namespace {

using json::Presence;

// The error with " for key `<key>`" added to its message; its position is kept.
json::Error name_key(const json::Error& error, std::string_view key) {
  return json::Error(fmt::format("{} for key `{}`", error.message(), key), error.line(), error.column());
}

// Reads one map of the file and makes its errors name the key they are about: an error of a
// value read here names "<path>.<field>"; an error of a nested map was named by that map's
// own Section and passes through; an error of this map itself (not a map, a repeated or a
// missing field) names `path`, or nothing at the top of the file.
class Section {
 public:
  explicit Section(std::string path) : path_(std::move(path)) {}
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  // A field read into `target` by read_json.
  template <class T>
  auto value(std::string_view name, T& target, Presence presence = Presence::kOptional) {
    auto reader = [this, name, &target](json::Deserializer& d) -> json::Status {
      auto s = read_json(d, target);
      if (!s) return pass(std::unexpected(name_key(s.error(), key_of(name))));
      return s;
    };
    return json::FieldRule<decltype(reader)>{name, presence, std::move(reader)};
  }

  // A field that is a nested map, read by `read(d, key)`, which names its own errors.
  template <class F>
  auto nested(std::string_view name, F read) {
    auto reader = [this, name, read](json::Deserializer& d) -> json::Status { return pass(read(d, key_of(name))); };
    return json::FieldRule<decltype(reader)>{name, Presence::kOptional, std::move(reader)};
  }

  // Passes on an outcome whose error already names its key, so that finish() leaves it as is.
  json::Status pass(json::Status s) {
    if (!s) inner_error_ = true;
    return s;
  }

  // The outcome of reading this map.
  json::Status finish(json::Status s) {
    if (s || inner_error_ || path_.empty()) return s;
    return std::unexpected(name_key(s.error(), path_));
  }

  std::string key_of(std::string_view name) const {
    return path_.empty() ? std::string(name) : fmt::format("{}.{}", path_, name);
  }

 private:
  std::string path_;
  // Set when an error that already names its key passes through.
  bool inner_error_ = false;
};

// Reads an optional nested map: null leaves it absent, anything else is read by `read`.
template <class T, class F>
json::Status read_optional(json::Deserializer& d, std::optional<T>& out, F read) {
  auto is_null = d.take_null();
  if (!is_null) return std::unexpected(std::move(is_null).error());
  if (*is_null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto s = read(value); !s) return s;
  out = std::move(value);
  return {};
}

json::Status read_options_file(json::Deserializer& d, const std::string& path, std::optional<OptionsFile>& out) {
  return read_optional(d, out, [&](OptionsFile& o) {
    Section s(path);
    return s.finish(json::read_struct(
        d, "struct OptionsFile", s.value("write_buffer_size", o.write_buffer_size),
        s.value("max_write_buffer_number", o.max_write_buffer_number),
        s.value("allow_concurrent_memtable_write", o.allow_concurrent_memtable_write),
        s.value("level0_file_num_compaction_trigger", o.level0_file_num_compaction_trigger),
        s.value("level0_slowdown_writes_trigger", o.level0_slowdown_writes_trigger),
        s.value("level0_stop_writes_trigger", o.level0_stop_writes_trigger),
        s.value("max_background_compactions", o.max_background_compactions),
        s.value("max_background_flushes", o.max_background_flushes),
        s.value("max_subcompactions", o.max_subcompactions),
        s.value("compaction_rate_limit_bytes_per_sec", o.compaction_rate_limit_bytes_per_sec),
        s.value("compression", o.compression), s.value("block_cache_size", o.block_cache_size),
        s.value("optimize_filters_for_hits", o.optimize_filters_for_hits),
        s.value("enable_write_ahead_log", o.enable_write_ahead_log), s.value("write_sync", o.write_sync),
        s.value("max_open_files", o.max_open_files), s.value("max_manifest_file_size", o.max_manifest_file_size)));
  });
}

// A column-family section: the fixed filter policy, block size and restart interval of a
// default record, level_multiplier 10.0 unless given.
json::Status read_column_family(json::Deserializer& d, const std::string& path,
                                std::optional<ColumnFamilyOptions>& out) {
  return read_optional(d, out, [&](ColumnFamilyOptions& cf) {
    cf.level_multiplier = 10.0;
    Section s(path);
    return s.finish(json::read_struct(
        d, "struct ColumnFamilyOptions",
        s.value("level_compaction_dynamic_size", cf.level_compaction_dynamic_size, Presence::kRequired),
        s.value("level_multiplier", cf.level_multiplier, Presence::kDefaulted),
        s.value("target_file_size", cf.target_file_size, Presence::kRequired),
        s.value("compression", cf.compression, Presence::kRequired)));
  });
}

json::Status read_write_options(json::Deserializer& d, const std::string& path, std::optional<WriteOptions>& out) {
  return read_optional(d, out, [&](WriteOptions& w) {
    Section s(path);
    return s.finish(json::read_struct(d, "struct WriteOptions", s.value("sync", w.sync, Presence::kRequired)));
  });
}

constexpr std::array<std::string_view, 2> kCompactionStyles = {"Level", "Universal"};

// The compaction style. Universal compaction is read, so that its fields are checked, and
// then refused: the engine never compacts under it, so its writes would stall for good.
json::Status read_compaction_style(json::Deserializer& d, const std::string& path,
                                   std::optional<CompactionStyleConfigFile>& out) {
  return read_optional(d, out, [&](CompactionStyleConfigFile& style) {
    Section s(path);
    return s.finish(json::read_enum(d, kCompactionStyles, [&](std::size_t variant, json::VariantAccess& access) {
      if (variant == 0) {
        CompactionStyleConfigFile::Level level;
        Section fields(s.key_of("Level"));
        auto read = fields.finish(
            json::read_struct_variant(access, "struct variant CompactionStyleConfigFile::Level",
                                      fields.value("max_level_sizes", level.max_level_sizes, Presence::kRequired)));
        if (read) style.style = std::move(level);
        return s.pass(std::move(read));
      }
      CompactionStyleConfigFile::Universal universal;
      Section fields(s.key_of("Universal"));
      auto read = fields.finish(json::read_struct_variant(
          access, "struct variant CompactionStyleConfigFile::Universal",
          fields.value("max_file_count", universal.max_file_count, Presence::kRequired),
          fields.value("max_total_size", universal.max_total_size, Presence::kRequired)));
      if (!read) return s.pass(std::move(read));
      return json::Status(std::unexpected(json::Error("compaction style `Universal` is not supported")));
    }));
  });
}

std::optional<std::filesystem::path> to_path(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(std::move(*text));
}

json::Status read_db_config_file(json::Deserializer& d, DbConfigFile& file) {
  std::optional<std::string> wal_dir;
  std::optional<std::string> sst_dir;
  std::optional<std::string> manifest_dir;
  Section s("");
  auto read = s.finish(json::read_struct(
      d, "struct DbConfigFile", s.value("create_if_missing", file.create_if_missing), s.value("wal_dir", wal_dir),
      s.value("sst_dir", sst_dir), s.value("manifest_dir", manifest_dir),
      s.nested("options", [&](json::Deserializer& v, const std::string& key) { return read_options_file(v, key, file.options); }),
      s.nested("system_cf", [&](json::Deserializer& v, const std::string& key) { return read_column_family(v, key, file.system_cf); }),
      s.nested("user_cf", [&](json::Deserializer& v, const std::string& key) { return read_column_family(v, key, file.user_cf); }),
      s.nested("write", [&](json::Deserializer& v, const std::string& key) { return read_write_options(v, key, file.write); }),
      s.nested("compaction_style", [&](json::Deserializer& v, const std::string& key) {
        return read_compaction_style(v, key, file.compaction_style);
      })));
  file.wal_dir = to_path(std::move(wal_dir));
  file.sst_dir = to_path(std::move(sst_dir));
  file.manifest_dir = to_path(std::move(manifest_dir));
  return read;
}

enum class Format { Yaml, Json, Ini };

struct ConfigFileName {
  std::string_view name;
  Format format;
};

// In the order they are looked for.
constexpr std::array<ConfigFileName, 3> kConfigFileNames = {{
    {"config.yaml", Format::Yaml},
    {"config.json", Format::Json},
    {"config.ini", Format::Ini},
}};

json::Result<json::Value> parse_document(Format format, std::string_view text) {
  switch (format) {
    case Format::Yaml: return parse_yaml_document(text);
    case Format::Json: return json::parse_value(text);
    case Format::Ini: return parse_ini_document(text);
  }
  return parse_yaml_document(text);
}

void resolve_against(const std::filesystem::path& db_dir, std::optional<std::filesystem::path>& dir) {
  if (dir && dir->is_relative()) dir = db_dir / *dir;
}

}  // namespace

Result<DbConfigFile> load_db_config(const std::filesystem::path& path) {
  for (const ConfigFileName& candidate : kConfigFileNames) {
    const std::filesystem::path file = path / candidate.name;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;

    const auto config_error = [&](std::string_view message) {
      return fail(DBError::config(fmt::format("{} in {}", message, text::debug_path(file))));
    };
    auto content = read_file(file);
    if (!content) return config_error(fmt::format("cannot read the file: {}", content.error().message()));
    auto document = parse_document(candidate.format, *content);
    if (!document) return config_error(document.error().to_string());

    DbConfigFile config;
    auto read = json::read_tree(
        *document, [&](json::Deserializer& d) { return read_db_config_file(d, config); },
        json::ValueReaderOptions{.scalars_from_text = true});
    if (!read) return config_error(read.error().to_string());

    // Directories named in the file belong to this database wherever the process runs.
    resolve_against(path, config.wal_dir);
    resolve_against(path, config.sst_dir);
    resolve_against(path, config.manifest_dir);
    return config;
  }
  return DbConfigFile{};
}

}  // namespace zududor::util
