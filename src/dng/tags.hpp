// The TIFF, EXIF and DNG tags, field types and values that the DNG writer, its directory
// serialiser and the reader of merged DNGs share, and the levels of every DNG written.
#pragma once

#include <cstdint>

namespace quirn {

// Black and white level of every DNG the program writes: a code c stands for the linear
// value (c - kDngBlack) / (kDngWhite - kDngBlack).
constexpr uint16_t kDngBlack = 1024;
constexpr uint16_t kDngWhite = 65535;

namespace tiff_tag {
// TIFF: IFD0, the raw SubIFD and the preview.
constexpr uint16_t kNewSubfileType = 254;
constexpr uint16_t kImageWidth = 256;
constexpr uint16_t kImageLength = 257;
constexpr uint16_t kBitsPerSample = 258;
constexpr uint16_t kCompression = 259;
constexpr uint16_t kPhotometricInterpretation = 262;
constexpr uint16_t kImageDescription = 270;
constexpr uint16_t kMake = 271;
constexpr uint16_t kModel = 272;
constexpr uint16_t kStripOffsets = 273;
constexpr uint16_t kOrientation = 274;
constexpr uint16_t kSamplesPerPixel = 277;
constexpr uint16_t kRowsPerStrip = 278;
constexpr uint16_t kStripByteCounts = 279;
constexpr uint16_t kPlanarConfiguration = 284;
constexpr uint16_t kSoftware = 305;
constexpr uint16_t kDateTime = 306;
constexpr uint16_t kArtist = 315;
constexpr uint16_t kTileWidth = 322;
constexpr uint16_t kTileLength = 323;
constexpr uint16_t kTileOffsets = 324;
constexpr uint16_t kTileByteCounts = 325;
constexpr uint16_t kSubIfds = 330;
constexpr uint16_t kExifIfd = 34665;
// EXIF.
constexpr uint16_t kExposureTime = 33434;
constexpr uint16_t kFNumber = 33437;
constexpr uint16_t kIsoSpeed = 34855;
constexpr uint16_t kExifVersion = 36864;
constexpr uint16_t kDateTimeOriginal = 36867;
constexpr uint16_t kFocalLength = 37386;
constexpr uint16_t kBodySerialNumber = 42033;
constexpr uint16_t kLensModel = 42036;
// DNG.
constexpr uint16_t kDngVersion = 50706;
constexpr uint16_t kDngBackwardVersion = 50707;
constexpr uint16_t kUniqueCameraModel = 50708;
constexpr uint16_t kLocalizedCameraModel = 50709;
constexpr uint16_t kBlackLevel = 50714;
constexpr uint16_t kWhiteLevel = 50717;
constexpr uint16_t kDefaultScale = 50718;
constexpr uint16_t kDefaultCropOrigin = 50719;
constexpr uint16_t kDefaultCropSize = 50720;
constexpr uint16_t kColorMatrix1 = 50721;
constexpr uint16_t kAsShotNeutral = 50728;
constexpr uint16_t kBaselineExposure = 50730;
constexpr uint16_t kCameraSerialNumber = 50735;
constexpr uint16_t kCalibrationIlluminant1 = 50778;
constexpr uint16_t kPreviewColorSpace = 50970;
}  // namespace tiff_tag

// TIFF field types.
namespace tiff_type {
constexpr uint16_t kByte = 1;
constexpr uint16_t kAscii = 2;
constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr uint16_t kRational = 5;
constexpr uint16_t kSByte = 6;
constexpr uint16_t kUndefined = 7;
constexpr uint16_t kSShort = 8;
constexpr uint16_t kSLong = 9;
constexpr uint16_t kSRational = 10;
constexpr uint16_t kFloat = 11;
constexpr uint16_t kDouble = 12;
constexpr uint16_t kIfd = 13;
}  // namespace tiff_type

// Values of the tags above.
constexpr uint16_t kCompressionNone = 1;
constexpr uint16_t kCompressionJpeg = 7;  // lossless JPEG in a DNG
constexpr uint16_t kPhotometricRgb = 2;
constexpr uint16_t kPhotometricLinearRaw = 34892;
constexpr uint16_t kPlanarChunky = 1;
constexpr uint16_t kIlluminantD65 = 21;
constexpr uint32_t kPreviewSrgb = 2;

}  // namespace quirn
