#pragma once
// A failed transfer in words for the user: what went wrong with the host and what to do
// ("brannock.app could not be found. Check the internet connection and try again."),
// from the transfer library's result code; the library's own text goes to the log.
// For the .cpp files that already talk to libcurl.
#include <curl/curl.h>

#include <string>
#include <string_view>

namespace bnk::settings {

inline std::string network_failure_text(int curl_code, std::string_view host) {
    const std::string h = host.empty() ? std::string("the server") : std::string(host);
    switch (static_cast<CURLcode>(curl_code)) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return h + " could not be found. Check the internet connection and try again.";
        case CURLE_COULDNT_CONNECT:
            return h + " did not accept the connection. Check the internet connection (or a firewall) and try again.";
        case CURLE_OPERATION_TIMEDOUT:
            return h + " did not answer in time. Try again in a moment.";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return "the secure connection to " + h + " failed. Check the computer's date and time, then try again.";
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return "the connection to " + h + " broke off. Try again in a moment.";
        default:
            return "the connection to " + h + " failed. Check the internet connection and try again.";
    }
}

inline std::string host_of_url(std::string_view url) {
    std::string out(url);
    CURLU* u = curl_url();
    if (!u) return out;
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, out.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host)
        out = host;
    curl_free(host);
    curl_url_cleanup(u);
    return out;
}

}  // namespace bnk::settings
