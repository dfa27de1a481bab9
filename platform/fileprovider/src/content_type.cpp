// Uniform content types and the table from file-name extensions to them.
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "platform/fileprovider.h"

namespace platform::fileprovider {

UTType UTType::folder() { return UTType("public.folder"); }
UTType UTType::text() { return UTType("public.text"); }
UTType UTType::plainText() { return UTType("public.plain-text"); }
UTType UTType::data() { return UTType("public.data"); }
UTType UTType::propertyList() { return UTType("com.apple.property-list"); }
UTType UTType::symbolicLink() { return UTType("public.symlink"); }
UTType UTType::aliasFile() { return UTType("com.apple.alias-file"); }

namespace {

// The lookup walks this table in order, so the first matching key wins. Keys must be lower-case
// because only the input is lowercased. The declared size must match the entry count, since more
// initializers than 38 do not compile.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kByExtension{{
    {"txt", "public.plain-text"},
    {"text", "public.plain-text"},
    {"rtf", "public.rtf"},
    {"pdf", "com.adobe.pdf"},
    {"png", "public.png"},
    {"jpg", "public.jpeg"},
    {"jpeg", "public.jpeg"},
    {"gif", "com.compuserve.gif"},
    {"tif", "public.tiff"},
    {"tiff", "public.tiff"},
    {"bmp", "com.microsoft.bmp"},
    {"heic", "public.heic"},
    {"svg", "public.svg-image"},
    {"html", "public.html"},
    {"htm", "public.html"},
    {"json", "public.json"},
    {"xml", "public.xml"},
    {"plist", "com.apple.property-list"},
    {"zip", "public.zip-archive"},
    {"gz", "org.gnu.gnu-zip-archive"},
    {"tar", "public.tar-archive"},
    {"doc", "com.microsoft.word.doc"},
    {"docx", "org.openxmlformats.wordprocessingml.document"},
    {"xls", "com.microsoft.excel.xls"},
    {"xlsx", "org.openxmlformats.spreadsheetml.sheet"},
    {"ppt", "com.microsoft.powerpoint.ppt"},
    {"pptx", "org.openxmlformats.presentationml.presentation"},
    {"csv", "public.comma-separated-values-text"},
    {"md", "net.daringfireball.markdown"},
    {"mp4", "public.mpeg-4"},
    {"m4v", "com.apple.m4v-video"},
    {"mov", "com.apple.quicktime-movie"},
    {"mp3", "public.mp3"},
    {"m4a", "com.apple.m4a-audio"},
    {"wav", "com.microsoft.waveform-audio"},
    {"halviskaction", "com.corvane.halviskaction"},
    {"sh", "public.shell-script"},
    {"py", "public.python-script"},
}};

}  // namespace

// Trace: "TXT" becomes "txt" and matches "public.plain-text"; "Foo" matches nothing and gives
// "dyn.foo".
std::optional<UTType> UTType::withFilenameExtension(std::string_view extension) {
  // A name without an extension therefore gets no type here, not a dynamic one.
  if (extension.empty()) return std::nullopt;
  std::string lower(extension);
  // Each char goes through unsigned char because std::tolower is undefined for negative values.
  // The mapping follows the current C locale, so in the default locale only ASCII letters change.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [ext, identifier] : kByExtension) {
    if (ext == lower) return UTType(std::string(identifier));
  }
  // Unknown extensions are lowercased before the prefix, so "Foo" and "foo" give equal types.
  return UTType("dyn." + lower);
}

}  // namespace platform::fileprovider
