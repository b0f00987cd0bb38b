// A mock device file: the whole text of the file holds the mock device's JSON
// document.
//
// Every read opens the file anew, so a change written by anyone is seen by
// the next read. A write replaces the file as a whole: the text goes to a
// temporary file in the same directory, which is then renamed over the file,
// so a reader in any thread or process sees either the old or the new
// document, never part of one. The temporary file's name starts with "." and
// ends in ".tmp", so directory watchers looking for ".json" files skip it.
// When the path is a symbolic link (or a chain of them), the write goes
// through to the file the link names, with the temporary file beside that
// file; the link itself stays a link.
//
// Threading: holds no lock; reads and writes from several threads are safe
// (concurrent writers each replace the whole file, the last rename wins).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "network/transport/Channel.h"

namespace bexlon::network::transport {

class FileChannel : public Channel {
 public:
  // Largest document read; a larger file is refused.
  static constexpr std::size_t kMaxDocumentBytes = 16u * 1024u * 1024u;

  explicit FileChannel(std::filesystem::path path);
  ~FileChannel() override = default;

  // Exactly one file channel for `path`.
  static std::vector<std::shared_ptr<Channel>> GetFileChannelList(const std::filesystem::path& path);

  std::size_t GetMaxWriteSize() const override { return 64; }
  std::size_t GetMaxReadSize() const override { return 64; }

  // The whole text of the file. A file that cannot be opened or is larger
  // than kMaxDocumentBytes gives an empty stream in the failed state (the
  // reason is traced); use the checked form to get the reason.
  std::stringstream ReadJson() const;
  // Checked form: true with the text, or false with a readable reason.
  bool ReadJson(std::string& text, std::string& error) const;

  // Replaces the file's content with the stream's whole text (a missing file
  // is made). False when the file is read-only, or when the text could not
  // be written, flushed, closed or renamed into place (the file then keeps
  // its old content).
  bool WriteJson(std::stringstream& text);
  // Checked form with a readable reason.
  bool WriteJson(std::stringstream& text, std::string& error);
  // As the checked WriteJson, but only while the file exists: the text takes
  // the file's place in the same step that finds it there, so a file that
  // someone removes, even while the text is being written, stays removed.
  // False with kGoneText when the file is not there.
  bool ReplaceJson(std::stringstream& text, std::string& error);

  // The reason ReplaceJson gives for a file that is not there.
  static constexpr const char* kGoneText = "the file is gone";

  const std::filesystem::path& path() const { return path_; }

 private:
  bool Write(std::stringstream& text, bool onlyExisting, std::string& error);

  std::filesystem::path path_;
};

}  // namespace bexlon::network::transport
