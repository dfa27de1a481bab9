/*
 * Checks that file names and URLs map to MIME types by their last extension, ignoring case, with
 * application/octet-stream for names that have no extension or an unknown one.
 */
#include "httpserver/MimeTypes.hpp"

#include <gtest/gtest.h>

using namespace httpserver;

// Only the part after the last dot counts, so archive.tar.gz uses "gz", and the dot in the
// directory "a.b" is ignored. An empty extension ("x."), a leading-dot name and an unknown
// extension all give the default.
TEST(MimeTypes, ByLastExtensionCaseInsensitive) {
  const std::pair<const char*, const char*> cases[] = {
      {"README", "application/octet-stream"},
      {"photo.JPG", "image/jpeg"},
      {"index.HTM", "text/html"},
      {"movie.3gp", "video/3gpp"},
      {"movie.3gpp", "video/3gpp"},
      {"song.kar", "audio/midi"},
      {"setup.exe", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {".profile", "application/octet-stream"},
      {"/srv/www/a.b/style.css", "text/css"},
      {"/srv/www/a.b/noext", "application/octet-stream"},
      {"report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"clip.avi", "video/x-msvideo"},
      {"data.json", "application/json"},
      {"x.", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mimeType(name), type) << name;
}

TEST(MimeTypes, OfURL) {
  // Query and fragment are dropped before the lookup, so ".html" and ".css" there do not count.
  EXPECT_EQ(mimeTypeOfURL("http://host/a/b.png?x=1.html#f.css"), "image/png");
  // Dots in the host are no extension, and neither is a path ending in a slash.
  EXPECT_EQ(mimeTypeOfURL("http://host.example.com"), "application/octet-stream");
  EXPECT_EQ(mimeTypeOfURL("http://host/dir/"), "application/octet-stream");
  EXPECT_EQ(mimeTypeOfURL("file:///tmp/x.PDF"), "application/pdf");
}
