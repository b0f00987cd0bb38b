// Recognition of bar images, their version headers, camera package
// detection, inflate and the walk of the package's archive.
#include <gtest/gtest.h>

#include "FirmwareTestSupport.h"
#include "Utilities/ByteOrder.h"
#include "device/firmware/ImageFormats.h"
#include "records/device/ProductType.h"

namespace bexlon::testing {
namespace {

using device::ProductType::KRN120;
using device::ProductType::KRN160;
using firmware::ImageVersion;
using firmware::IsCameraPackage;
using firmware::IsRecognizedImage;

// Walks the size limit and the magic check side by side. KRN120 takes a plain image of 257 bytes,
// while KRN160 also wants the magic. 256 bytes are refused for both.
TEST(ImageRecognition, SizeAndKrn160Magic) {
  const Bytes plain = BarImage(257, HeaderForm::Plain, 1, 2, 3);
  const Bytes magic = BarImage(257, HeaderForm::LongMagic, 1, 2, 3);
  // Keeps the magic and loses one byte, so a refusal for KRN160 can come from the size alone.
  Bytes short256 = magic;
  short256.resize(256);
  struct Case {
    std::int32_t product;
    const Bytes* image;
    bool recognized;
  } cases[] = {
      {KRN120, &plain, true}, {KRN120, &short256, false}, {KRN160, &plain, false},
      {KRN160, &magic, true}, {KRN160, &short256, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRecognizedImage(c.product, *c.image), c.recognized)
        << "product " << c.product << ", " << c.image->size() << " bytes";
  }
  EXPECT_EQ(magic[0], 0xC1);
  EXPECT_EQ(magic[3], 0xBF);
}

// Each header form keeps the three numbers at its own offsets and widths, so the values are picked
// to fill them: 0x01020304 reads as 16777216 + 131072 + 768 + 4 = 16909060 only if the byte order
// is right.
TEST(ImageRecognition, VersionHeaderForms) {
  struct Case {
    const char* name;
    Bytes image;
    std::string version;
  } cases[] = {
      {"byte 112", BarImage(300, HeaderForm::Byte112, 4, 5, 0x01020304), "4.5.16909060"},
      {"long magic", BarImage(300, HeaderForm::LongMagic, 1, 2, 298), "1.2.298"},
      {"long magic, large numbers", BarImage(300, HeaderForm::LongMagic, 4000000000u, 0, 7),
       "4000000000.0.7"},
      {"short magic", BarImage(300, HeaderForm::ShortMagic, 65535, 3, 192787), "65535.3.192787"},
      {"plain", BarImage(300, HeaderForm::Plain, 0, 10, 255), "0.10.255"},
  };
  for (const auto& c : cases) EXPECT_EQ(ImageVersion(c.image), c.version) << c.name;

  // The byte-112 test comes first, even over a magic.
  Bytes both = BarImage(300, HeaderForm::LongMagic, 1, 2, 3);
  // Byte 112 set to 1 selects the form with the major in byte 113, the minor in 114 and a
  // big-endian patch in 115 to 118. The long magic at the start still says 1.2.3, so 9.8.7 shows
  // which form won.
  both[112] = 1;
  both[113] = 9;
  both[114] = 8;
  utilities::PutBe32(&both[115], 7);
  EXPECT_EQ(ImageVersion(both), "9.8.7");

  // The documented KRN160 header bytes.
  Bytes krn160(300, 0);
  // After the four magic bytes and four zero bytes come three little-endian 32-bit numbers at 8,
  // 12 and 16. The last is 2A 01 00 00, or 0x012A = 298. The patch of the byte-112 form has the
  // opposite byte order.
  const std::uint8_t header[] = {0xC1, 0x8A, 0x09, 0xBF, 0, 0, 0,    0,    1, 0,
                                 0,    0,    2,    0,    0, 0, 0x2A, 0x01, 0, 0};
  std::copy(std::begin(header), std::end(header), krn160.begin());
  EXPECT_EQ(ImageVersion(krn160), "1.2.298");
}

TEST(ImageRecognition, ShortImagesReadNothingPastTheirEnd) {
  // Cut copies (exact sizes, so the sanitizer sees any over-read).
  const Bytes byte112 = BarImage(300, HeaderForm::Byte112, 4, 5, 6);
  // The patch ends at byte 118, so 119 bytes are the least this form can be read from.
  EXPECT_EQ(ImageVersion(Bytes(byte112.begin(), byte112.begin() + 119)), "4.5.6");
  // Too short for the byte-112 form's patch: the next form that fits.
  const Bytes cut(byte112.begin(), byte112.begin() + 118);
  // The expected text is built from the cut image itself, as bytes 12 to 14 hold whatever filler
  // BarImage put there.
  EXPECT_EQ(ImageVersion(cut),
            std::to_string(cut[12]) + "." + std::to_string(cut[13]) + "." + std::to_string(cut[14]));
  const Bytes magic = BarImage(300, HeaderForm::LongMagic, 1, 2, 3);
  EXPECT_EQ(ImageVersion(Bytes(magic.begin(), magic.begin() + 20)), "1.2.3");
  // Too short for the magic's patch: the plain form, bytes 12-14 (the minor's).
  EXPECT_EQ(ImageVersion(Bytes(magic.begin(), magic.begin() + 19)), "2.0.0");
  // The plain form needs byte 14, hence at least 15 bytes. With 14 bytes, or none, the answer is
  // 0.0.0 and not an error.
  EXPECT_EQ(ImageVersion(Bytes(magic.begin(), magic.begin() + 14)), "0.0.0");
  EXPECT_EQ(ImageVersion(Bytes{}), "0.0.0");
}

// Two matching bytes are not enough: the buffer must be longer than two, which is why 78 9C alone
// is refused. The accepted pairs are the usual zlib headers and the gzip magic; 78 00 is neither.
TEST(CameraPackage, DetectedByTheFirstTwoBytes) {
  struct Case {
    Bytes buffer;
    bool package;
  } cases[] = {
      {{0x78, 0x01, 0}, true}, {{0x78, 0x5E, 0}, true},  {{0x78, 0x9C, 0}, true},
      {{0x78, 0xDA, 0}, true}, {{0x1F, 0x8B, 0}, true},  {{0x78, 0x00, 0}, false},
      {{0x78, 0x9C}, false},   {{0x1F, 0x8C, 0}, false}, {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCameraPackage(c.buffer), c.package) << c.buffer.size();
}

// The version is the text after the V that follows the marker. It stops before "_release" in the
// first name and runs to the end in the second. A name without that part gives an empty string.
TEST(CameraPackage, VersionFromTheImageName) {
  EXPECT_EQ(firmware::PackageVersion("Q26.VT_V9.1.12_release.bin"), "9.1.12");
  EXPECT_EQ(firmware::PackageVersion("fw-Q26.VT_V3.0"), "3.0");
  EXPECT_EQ(firmware::PackageVersion("Q26.VT.bin"), "");
}

TEST(Inflate, ZlibAndGzipHeadersAndTheirFailures) {
  const Bytes data = Pattern(5000, 7);
  // Level 0 stores the data uncompressed, so stored blocks are covered as well as both kinds of
  // header.
  for (const Bytes& packed : {Zlib(data, 1), Zlib(data, 9), Zlib(data, 0), Gzip(data)}) {
    const auto result = firmware::Inflate(packed);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.data, data);
  }

  // Highly compressible content needs several growth steps.
  const Bytes zeros(200000, 0);
  const auto grown = firmware::Inflate(Zlib(zeros));
  ASSERT_TRUE(grown.ok);
  EXPECT_EQ(grown.data, zeros);

  // A truncated stream gives what could be produced, without an error.
  Bytes truncated = Zlib(data, 0);
  // Level 0 matters here: half of a stored stream holds a literal prefix of the data, so some
  // output is certain and can be compared byte by byte.
  truncated.resize(truncated.size() / 2);
  const auto partial = firmware::Inflate(truncated);
  ASSERT_TRUE(partial.ok);
  ASSERT_FALSE(partial.data.empty());
  EXPECT_LT(partial.data.size(), data.size());
  EXPECT_TRUE(std::equal(partial.data.begin(), partial.data.end(), data.begin()));

  Bytes corrupt = Zlib(data);
  // The first two bytes, read as a big-endian number, must be a multiple of 31. Going from 0x78 to
  // 0x79 adds 256, which leaves a remainder of 8.
  corrupt[0] = 0x79;  // header check fails
  const auto bad = firmware::Inflate(corrupt);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "incorrect header check");

  EXPECT_EQ(firmware::Inflate(Zlib(zeros), 100000).error, firmware::kInflateOutputTooLarge);
  // The bytes 78 78 would fail the header check, so this error shows that the input size is tested
  // before decoding. 600 bytes are refused under an output limit of 1000, so the bound on the
  // input is below the limit itself.
  EXPECT_EQ(firmware::Inflate(Bytes(600, 0x78), 1000).error, firmware::kInflateInputTooLarge);
  EXPECT_EQ(firmware::Inflate(Bytes(1001, 0x78), 1000).error, firmware::kInflateInputTooLarge);
}

// Output of exactly the limit passes, and one byte more fails.
TEST(Inflate, TheLimitIsStrict) {
  // Zeros inflate a thousandfold: many times the input per growth step.
  for (const std::size_t size : {std::size_t{200000}, std::size_t{1000000}}) {
    SCOPED_TRACE(size);
    const Bytes zeros(size, 0);
    const Bytes packed = Zlib(zeros);
    const auto exact = firmware::Inflate(packed, size);
    ASSERT_TRUE(exact.ok) << exact.error;
    EXPECT_EQ(exact.data, zeros);
    // The output never holds more room than the limit.
    EXPECT_LE(exact.data.capacity(), size);
    const auto past = firmware::Inflate(packed, size - 1);
    EXPECT_FALSE(past.ok);
    EXPECT_EQ(past.error, firmware::kInflateOutputTooLarge);
    // Unlike a truncated stream, an output over the limit hands back no partial data.
    EXPECT_TRUE(past.data.empty());
  }
}

class PackageWalk : public ::testing::Test {
 protected:
  // Three trailing zeros cannot be told from the archive's padding. The walk strips the zeros and
  // puts two back, so these ten bytes come out as nine.
  const Bytes config_ = {0x1F, 0x8B, 8, 0, 1, 2, 3, 0, 0, 0};  // ends in zero bytes
  const Bytes image_ = Pattern(3000, 11);
  const Bytes md5_ = {'a', 'b', 'c', '\n'};
  const std::string imageName_ = "Q26.VT_V9.1.12_release.bin";

  std::vector<TarEntry> Entries() const {
    return {{"config.ini.tar.gz", config_}, {imageName_, image_}, {"md5.txt", md5_}};
  }
  bool Unpack(const Bytes& package) { return firmware::UnpackPackage(package, members_, error_); }

  firmware::PackageMembers members_;
  std::string error_;
};

TEST_F(PackageWalk, ThreeMembersFromZlibAndGzip) {
  for (const Bytes& package : {Gzip(Tar(Entries())), Zlib(Tar(Entries()))}) {
    ASSERT_TRUE(Unpack(package)) << error_;
    EXPECT_EQ(members_.image, Padded(image_));  // keeps the archive's padding
    EXPECT_EQ(members_.imageName, imageName_);
    EXPECT_EQ(members_.configuration, (Bytes{0x1F, 0x8B, 8, 0, 1, 2, 3, 0, 0}));
    Bytes checksums = Padded(md5_);
    // The list is the last member, so it runs to the end of the archive: 512 bytes of padded text
    // plus 1024 make 1536.
    checksums.resize(checksums.size() + 1024, 0);  // the two end blocks
    EXPECT_EQ(members_.checksums, checksums);
  }
}

// The image is handed over when the next header closes it, so an archive without a later member
// still unpacks but leaves the image empty.
TEST_F(PackageWalk, OnlyAHeaderEndsAMember) {
  // Without the checksum list the image is still open when the archive ends.
  ASSERT_TRUE(Unpack(Gzip(Tar({{"config.ini.tar.gz", config_}, {imageName_, image_}}))));
  EXPECT_TRUE(members_.image.empty());
  EXPECT_EQ(members_.configuration.size(), 9u);

  // A data block whose last byte is not zero hides the header after it.
  Bytes full = Pattern(1024, 3);
  // The walk looks for a header after a block that ends in a zero byte. 1024 bytes fill two blocks
  // with no padding, so the 0xFF sits right before the image's header.
  full.back() = 0xFF;
  ASSERT_TRUE(Unpack(Gzip(Tar({{"config.ini.tar.gz", full}, {imageName_, image_}, {"md5.txt", md5_}}))));
  EXPECT_TRUE(members_.image.empty());
  // The configuration swallowed the image's header and data (its zero
  // padding then counts as trailing zeros).
  EXPECT_EQ(members_.configuration.size(), 1024 + 512 + 3000 + 2u);
}

TEST_F(PackageWalk, AMarkerAnywhereInTheHeaderCounts) {
  Bytes archive = Tar({{"firmware.bin", image_}, {"md5.txt", md5_}});
  const char marker[] = "Q26.VT";
  // The name field has no marker, so only this patch makes the member the image. The name reported
  // is still the one in the name field.
  std::copy(marker, marker + 6, archive.begin() + 345);  // the ustar prefix field
  ASSERT_TRUE(Unpack(Gzip(archive)));
  EXPECT_EQ(members_.imageName, "firmware.bin");
  EXPECT_EQ(members_.image, Padded(image_));
}

TEST_F(PackageWalk, TheImageNameIsItsNameFieldWhateverItHolds) {
  // A name of 100 characters fills the tar name field and leaves no room for a terminating zero,
  // so the read must stop at the field's width.
  const std::string full = imageName_ + std::string(100 - imageName_.size(), 'x');
  for (const std::string& name : {full, "firmware/" + imageName_, "../" + imageName_, "dir\\" + imageName_}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(Unpack(Gzip(Tar({{"config.ini.tar.gz", config_}, {name, image_}, {"md5.txt", md5_}}))))
        << error_;
    EXPECT_EQ(members_.imageName, name);
    EXPECT_EQ(members_.image, Padded(image_));
  }
}

TEST_F(PackageWalk, BadArchivesAreRefused) {
  struct Case {
    const char* name;
    Bytes package;
  } cases[] = {
      {"partial last block", Gzip([this] {
         Bytes a = Tar(Entries());
         // Leaves the length off a multiple of 512, so the stream inflates well but the archive
         // ends inside a block.
         a.resize(a.size() - 100);
         return a;
       }())},
      {"corrupt stream",
       [this] {
         Bytes p = Gzip(Tar(Entries()));
         // Starts beyond the ten-byte gzip header, so the format is still recognized and the
         // failure comes from the compressed data.
         for (std::size_t i = 20; i < 60; ++i) p[i] ^= 0x5A;
         return p;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Unpack(c.package)) << c.name;
    EXPECT_FALSE(error_.empty()) << c.name;
  }
}

}  // namespace
}  // namespace bexlon::testing
