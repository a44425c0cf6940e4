// Web addresses the senders post to: built from the parts a user writes in
// settings, and checked the way libcurl reads them before anything is sent.
//
//   httpUrl(false, "::1", "8080", "/Ereignisse Süd")
//     == "http://[::1]:8080/Ereignisse%20S%C3%BCd"
//   urlProblem("http://127.0.0.1:8080/a b")  // libcurl's reason: not a URL
//
// Stateless; any thread.
#pragma once

#include <string>

namespace vud::utils {

// "http(s)://" + host + ":" + port + path as a URL: an IPv6 host (two ":"
// or more) between brackets, its zone's "%" written "%25"; a path without
// its leading "/" given one; in the path every byte a URL cannot hold as it
// is percent-encoded (a space "%20", "ü" "%C3%BC", a "%" that starts no
// escape "%25", "#" "%23"), while escapes already there, "/" and a "?" that
// starts the query stay. Host and port are taken as they are.
std::string httpUrl(bool secure, const std::string& host, const std::string& port,
                    const std::string& path);

// Why a sender cannot post to `url`, in libcurl's words where it is
// libcurl's reason ("Bad path" for a raw space); empty when it can.
// A URL without a scheme is read as libcurl reads it (http guessed); only
// http and https are spoken.
std::string urlProblem(const std::string& url);

}  // namespace vud::utils
