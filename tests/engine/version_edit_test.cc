// Version edits: the golden record, round trips, and every decoding error.
#include <gtest/gtest.h>

#include <string>

#include "engine/version/version_edit.h"
#include "sst_test_util.h"

namespace zududor::engine::version {
namespace {

using sst::testing::hex;

// Pins the byte format of version edits in both directions: edits are encoded and compared with
// literal hex, and records, well formed or damaged, are decoded and checked field by field. A
// record is a run of entries, each a one-byte tag followed by fixed-width little-endian fields,
// with strings behind a four-byte length. The encoder writes one fixed order, while the decoder
// takes entries as they come, later values replacing earlier ones. Literal bytes matter because a
// round trip alone would still pass if encoder and decoder changed together.
TEST(VersionEditTest, SystemFamilyAddIsTheNineteenByteGoldenRecord) {
  VersionEdit edit;
  edit.cf_id = 0;
  edit.cf_type = mem::CfType::System;
  edit.is_cf_add = true;
  edit.cf_name = "cf_system";
  const std::string record = encode_version_edit(edit);
  EXPECT_EQ(record, hex("02 00000000 00 09000000") + "cf_system");
  EXPECT_EQ(record.size(), 19u);
}

TEST(VersionEditTest, PlainEditIsSixBytesAndDropsCarryTheirHeader) {
  VersionEdit plain;
  // Four different bytes make the byte order visible: 0x01020304 has to be written as 04 03 02 01.
  plain.cf_id = 0x01020304;
  plain.cf_type = mem::CfType::Graph;
  EXPECT_EQ(encode_version_edit(plain), hex("01 04030201 02"));
  const auto decoded = decode_version_edit(encode_version_edit(plain));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->cf_id, 0x01020304u);
  EXPECT_EQ(decoded->cf_type, mem::CfType::Graph);
  EXPECT_FALSE(decoded->is_cf_add);
  EXPECT_FALSE(decoded->is_cf_drop);

  VersionEdit drop;
  drop.cf_id = 9;
  drop.is_cf_drop = true;
  // The type was not set, so byte 01 is the default, User. A drop has no name after its header,
  // hence six bytes as for a plain edit.
  EXPECT_EQ(encode_version_edit(drop), hex("03 09000000 01"));
}

TEST(VersionEditTest, FullEditRoundTripsInEncoderOrder) {
  VersionEdit edit;
  edit.cf_id = 7;
  edit.cf_type = mem::CfType::User;
  edit.add_file(1, 12, 4096, 30, "a-small", "z-large");
  // Empty keys are legal and still write both lengths, so this entry is exactly the 34 fixed
  // bytes.
  edit.add_file(2, 13, 1, 1, "", "");
  edit.delete_file(0, 5);
  edit.delete_file(6, 6);
  edit.next_file = 99;
  edit.last_seq = 1000;
  edit.min_log = 4;
  // A new-file entry takes tag 1, level 1, three numbers 24 and two key lengths 8, so 34 bytes
  // before the keys. A deletion is tag, level and number, 10 bytes; a counter is tag and number,
  // 9.
  const std::string record = encode_version_edit(edit);
  // header 6 + (34 + 14) + 34 + 2 * 10 + 3 * 9
  EXPECT_EQ(record.size(), 6u + 48 + 34 + 20 + 27);
  // Skips the header and stops before the key lengths: 4096 is 0x1000 and 30 is 0x1E, low byte
  // first.
  EXPECT_EQ(record.substr(6, 26), hex("04 01 0C00000000000000 0010000000000000 1E00000000000000"));
  EXPECT_EQ(record.substr(record.size() - 27),
            hex("06 6300000000000000 07 E803000000000000 08 0400000000000000"));

  const auto decoded = decode_version_edit(record);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  ASSERT_EQ(decoded->new_files.size(), 2u);
  EXPECT_EQ(decoded->new_files[0].level, 1u);
  EXPECT_EQ(decoded->new_files[0].meta->number(), 12u);
  EXPECT_EQ(decoded->new_files[0].meta->file_size(), 4096u);
  EXPECT_EQ(decoded->new_files[0].meta->num_entries(), 30u);
  EXPECT_EQ(decoded->new_files[0].meta->smallest(), "a-small");
  EXPECT_EQ(decoded->new_files[0].meta->largest(), "z-large");
  // The flag has no place in the record, so decoded metadata starts out clear.
  EXPECT_FALSE(decoded->new_files[0].meta->being_compacted());
  EXPECT_EQ(decoded->new_files[1].meta->smallest(), "");
  EXPECT_EQ(decoded->deleted_files, (std::vector<DeletedFileEntry>{{0, 5}, {6, 6}}));
  EXPECT_EQ(decoded->next_file, 99u);
  EXPECT_EQ(decoded->last_seq, 1000u);
  EXPECT_EQ(decoded->min_log, 4u);
  // Encoding again covers the fields not checked one by one, such as the numbers of the second
  // file.
  EXPECT_EQ(encode_version_edit(*decoded), record);
}

TEST(VersionEditTest, DecoderAcceptsAnyOrderAndRepetition) {
  // Empty record: the default edit.
  const auto empty = decode_version_edit("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->cf_id, 0u);
  EXPECT_EQ(empty->cf_type, mem::CfType::User);
  EXPECT_FALSE(empty->is_cf_add || empty->is_cf_drop || empty->cf_name || empty->changes_files());
  // Counters and the name are optional: an absent one stays unset, which differs from a stored
  // zero.
  EXPECT_FALSE(empty->next_file || empty->last_seq || empty->min_log);

  // Counters first, two next_file entries (the second wins), an add then a drop header (both
  // flags stay), and a new file at level 7 (decoded; versions ignore it).
  const std::string record = hex("06 0100000000000000 06 0200000000000000") + hex("02 05000000 02 01000000") + "g" +
                             hex("03 06000000 01") + hex("04 07") + std::string(24, '\0') + std::string(8, '\0');
  const auto decoded = decode_version_edit(record);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->next_file, 2u);
  EXPECT_TRUE(decoded->is_cf_add);
  EXPECT_TRUE(decoded->is_cf_drop);
  EXPECT_EQ(decoded->cf_name, "g");
  // Both headers set id and type, and the later one wins: 5 and type 2 give way to 6 and type 1.
  // The name "g" survives because a drop header has none to replace it.
  EXPECT_EQ(decoded->cf_id, 6u);
  EXPECT_EQ(decoded->cf_type, mem::CfType::User);
  ASSERT_EQ(decoded->new_files.size(), 1u);
  EXPECT_EQ(decoded->new_files[0].level, 7u);
}

TEST(VersionEditTest, DecodingErrors) {
  VersionEdit with_file;
  with_file.add_file(3, 1, 2, 3, "smallest", "largest");
  // Tag and level are bytes 6 and 7, the numbers end at 31, "smallest" fills 36 to 43 and the next
  // length 44 to 47. The cuts below at 26, 38 and 45 bytes thus end inside the entry count, the
  // smallest key and the length of the largest key.
  const std::string file_record = encode_version_edit(with_file);  // header 6, then the entry
  struct Case {
    const char* name;
    std::string record;
    std::string error;
  };
  // Entries carry no length of their own, so an unknown tag cannot be skipped and fails the
  // record, even after a valid header. A key length of FFFFFFFF must be reported as a short record
  // like any other cut.
  const Case cases[] = {
      {"unknown tag 9", hex("09"), "unknown VersionEdit tag 9"},
      {"unknown tag 0", hex("01 00000000 01 00"), "unknown VersionEdit tag 0"},
      {"type byte 3", hex("01 00000000 03"), "Invalid column family type 3"},
      {"add with type 255", hex("02 00000000 FF 00000000"), "Invalid column family type 255"},
      {"short header", hex("01 00000000"), "unexpected eof"},
      {"add name cut", hex("02 00000000 00 05000000") + "abc", "unexpected eof"},
      {"add name not UTF-8", hex("02 00000000 00 01000000 FF"), "invalid UTF-8 in string field"},
      {"new file: level byte missing", hex("04"), "unexpected eof"},
      {"new file: cut in fixed fields", file_record.substr(0, 6 + 20), "unexpected eof"},
      {"new file: cut in smallest key", file_record.substr(0, 6 + 25 + 4 + 3), "unexpected eof"},
      {"new file: largest length cut", file_record.substr(0, 6 + 25 + 4 + 8 + 2), "unexpected eof"},
      {"deleted file: level byte missing", hex("05"), "unexpected eof"},
      {"deleted file: number cut", hex("05 01 0000"), "unexpected eof"},
      {"counter cut", hex("07 01020304"), "unexpected eof"},
      {"min_log empty", hex("08"), "unexpected eof"},
      {"huge key length", hex("04 00") + std::string(24, '\0') + hex("FFFFFFFF"), "unexpected eof"},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_version_edit(c.record);
    // Stops at the first record that decodes, since error() below needs a failed result.
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().kind(), DBError::Kind::Corruption) << c.name;
    EXPECT_EQ(decoded.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace zududor::engine::version
