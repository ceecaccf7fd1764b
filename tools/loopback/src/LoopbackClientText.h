#pragma once
// The texts of the loopback client: its command line, the configuration it hands the engine,
// the words of a control line, the value syntax of record fields and the dump form of stored
// records. Nothing here touches the engine's managers, so each piece can be checked alone.
#include <cstdint>
#include <string>
#include <vector>

#include "TwValue.h"

class TwRecord;
class TwRecordField;

namespace loopback {

// The client's command line: --server 127.0.0.1:<port> --ca <ca.pem> --user <user id>
// --password <pw> --workspace <display name> --data <dir>, and optionally --max-uploads <n>.
struct ClientOptions {
    std::string host;
    uint16_t port = 0;
    std::string caFile;
    std::string user;
    std::string password;
    std::string workspace;
    std::string dataDir;
    // The limit of concurrent uploads that the service's client configuration gives the desktop
    // (its "maxupload"); 1, the desktop's value until that configuration arrives, unless given.
    uint32_t maxUploads = 1;
};

// Reads the options after argv[0] ("client"); false with the reason when one is missing,
// unknown, repeated or malformed (a port outside 1..65535, a user id or an upload limit that is
// not a positive decimal number, an empty value).
bool parseClientOptions(int argc, char** argv, ClientOptions& out, std::string& error);

// The engine's configuration for the options: the log file under the data folder, the trusted
// CA store with the host check, the client volume at "/", the sync server over TLS and the
// file cache. The password is not part of it.
std::string clientConfigXml(const ClientOptions& options);

// Escapes the five XML special characters for an attribute value.
std::string xmlAttribute(const std::string& text);

// Splits a control line into words at runs of blanks. Any part of a word may be written in
// double quotes to hold blanks (dn="A note"); inside them \" and \\ stand for a quote and a
// backslash. False with the reason for an unterminated quote.
bool splitWords(const std::string& line, std::vector<std::string>& words, std::string& error);

// One "<name>=<value>" argument of the record command.
struct FieldAssignment {
    std::string name;
    std::string text;  // the value as written, without its type prefix
    TwValue value;
};

// Reads "<name>=<value>", the value typed by an optional prefix: "i:" signed integer, "u:"
// unsigned integer, "b:" true or false, "p:" a path, "s:" text; without a prefix the value is
// text. False with the reason for a missing name or "=", or a value its prefix rejects.
bool parseFieldAssignment(const std::string& word, FieldAssignment& out, std::string& error);

// A ref-vector membership "<owner dsid>:<vector name>[:<rank>]" of the "vm" argument.
struct MembershipArgument {
    std::string owner;
    std::string vector;
    uint32_t rank = 0;
};
bool parseMembership(const std::string& text, MembershipArgument& out, std::string& error);

// Text as the dump writes it: every byte outside printable ASCII and each of " %={},"
// becomes %XX, so that a dump line splits at blanks and "=" unambiguously.
std::string escapeDumpText(const std::string& text);

// A field's value in the dump: integers in decimal, booleans as true/false, texts and paths
// escaped, binary values as "x:" and hex, nested records as "{name=value,...}" in name order
// without their client-local fields, null as "null". Credentials (a saved login's "pwdhash",
// "pwdsalt" and "twofaid") are left out at every depth.
std::string formatFieldValue(const TwRecordField& field);

// The record's fields for a dump line: " <name>=<value>" in name order, leaving out the path
// ("p") and change id ("ch"), which the line carries first, and every client-local field
// except "last_key", which names the version both sides hold as latest.
std::string formatRecordFields(const TwRecord& record);

// The SHA-1 of the file's bytes in lower-case hex; empty when it cannot be read.
std::string sha1OfFile(const std::string& path);

}  // namespace loopback
