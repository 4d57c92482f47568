// How an attachment's file name is found: the response's Content-Disposition (RFC 6266, with the
// RFC 8187 extended "filename*"), made safe to create in one folder and to type into a terminal.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Velmorant::Cli::Daemon::Services::AttachmentFileName {

// "filename*" decoded (UTF-8 or ISO-8859-1, the language tag passed over), else "filename" as a
// token or a quoted-string with its escapes undone and any stray double quotes around it removed;
// none when neither is present or usable.
std::optional<std::string> FromContentDisposition(std::string_view header);

// Without C0 and C1 control characters, DEL and the bidirectional controls, by which one name can
// display as another; invalid UTF-8 bytes are dropped as well, since a lone 0x9B is a control
// sequence introducer to an 8-bit terminal.
std::string StripControlCharacters(std::string_view text);

// "attachment-" and the first 8 characters of the id; throws std::invalid_argument for a shorter id.
std::string DefaultFor(std::string_view id);

// The name an attachment is saved under: the header's name, its last "/" segment, control
// characters stripped, else DefaultFor(id) when nothing but white space is left. "." and ".." are
// returned as they are: the caller refuses them.
std::string Choose(std::optional<std::string_view> contentDisposition, std::string_view id);

// True for a name that cannot be one file directly inside the folder.
bool WouldEscape(std::string_view name);

// The n-th candidate of a name (n from 2): "<base>-<n><ext>", the extension being the last "." and
// what follows ("archive.tar.gz" gives "archive.tar-2.gz"; a final "." is no extension).
std::string Numbered(std::string_view name, int n);

// The standard name of an HTTP status code (NotFound), else the number in decimal.
std::string StatusName(int status);

}  // namespace Velmorant::Cli::Daemon::Services::AttachmentFileName
