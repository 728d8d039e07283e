// The Icecast requests and reply parsing from memory, and the encoders' settings
// rules.
#include <gtest/gtest.h>

#include <string>

#include "stream/encoder.h"
#include "stream/icecast_protocol.h"

namespace torvalen::stream {
namespace {

SourceRequestFields fields(uint32_t type) {
    SourceRequestFields f;
    f.mount = "/live";
    f.server = "radio.example";
    f.port = "8000";
    f.user = "source";
    f.password = "zinpol";
    f.station = "Station";
    f.type = type;
    return f;
}

// The login requests: one header per line with a colon, the audio parameters in
// ice-audio-info, the Ogg content type Icecast parses, the headers ended only
// after Expect; CR or LF in any field refuses the request.
TEST(IcecastProtocol, RequestsAreWellFormedAndRefuseLineBreaks) {
    SourceRequestFields f = fields(encoder_opus);
    f.make_public = false;
    const std::string put = *build_put_request(f);
    EXPECT_TRUE(put.starts_with("PUT /live HTTP/1.1\r\nHost: radio.example:8000\r\n"));
    EXPECT_TRUE(put.ends_with("Expect: 100-continue\r\n\r\n"));
    EXPECT_EQ(put.find("\r\n\r\n"), put.size() - 4);  // one end of headers, at the end
    EXPECT_NE(put.find("Content-Type: audio/ogg\r\n"), std::string::npos);
    EXPECT_NE(put.find("ice-private: 1\r\nice-public: 0\r\n"), std::string::npos);
    EXPECT_NE(put.find("ice-audio-info: samplerate=48000;bitrate=128;channels=2\r\n"), std::string::npos);
    EXPECT_NE(put.find("Authorization: Basic c291cmNlOnppbnBvbA==\r\n"), std::string::npos);
    EXPECT_EQ(put.find("chunked"), std::string::npos);
    // Every header line has a colon.
    for (size_t at = put.find("\r\n") + 2; at < put.size() - 2;) {
        const size_t end = put.find("\r\n", at);
        EXPECT_NE(put.substr(at, end - at).find(':'), std::string::npos) << put.substr(at, end - at);
        at = end + 2;
    }
    const std::string source = *build_source_request(fields(encoder_mp3));
    EXPECT_TRUE(source.starts_with("SOURCE /live HTTP/1.1\r\n"));
    EXPECT_NE(source.find("Content-Type: audio/mpeg\r\nice-name: Station\r\n"), std::string::npos);
    EXPECT_NE(source.find("ice-bitrate: 128\r\n"), std::string::npos);
    EXPECT_EQ(source.find("Expect"), std::string::npos);
    EXPECT_FALSE(build_put_request(fields(5)));

    for (std::string SourceRequestFields::*field :
         {&SourceRequestFields::mount, &SourceRequestFields::server, &SourceRequestFields::port,
          &SourceRequestFields::user, &SourceRequestFields::password, &SourceRequestFields::station,
          &SourceRequestFields::web_page, &SourceRequestFields::genre}) {
        SourceRequestFields bad = fields(encoder_vorbis);
        bad.*field += "\r\nX-Injected: 1";
        EXPECT_FALSE(build_put_request(bad));
        EXPECT_FALSE(build_source_request(bad));
    }
    MetadataRequestFields m{"/live", "radio.example", "8000", "admin", "pw", "A & B/C d-e.f_g~h\r\n"};
    const std::string get = *build_metadata_request(m);
    EXPECT_NE(get.find("&song=A%20%26%20B%2FC%20d-e.f_g~h%0D%0A HTTP/1.1\r\n"), std::string::npos);
    m.admin_password = "pw\n";
    EXPECT_FALSE(build_metadata_request(m));
    EXPECT_EQ(base64("ab"), "YWI=");
    EXPECT_EQ(base64("abc"), "YWJj");
}

// Replies: "100 Continue" then "200 OK" and "200 OK" alone are accepted, in any
// pieces; after Expect: 100-continue the "100 Continue" alone accepts (that is all
// Icecast 2.4 sends); 401 is refused; garbage and an endless line are malformed without
// being buffered; only the server's word makes a title update a success.
TEST(IcecastProtocol, RepliesAreParsedPieceByPiece) {
    const std::string continued = "HTTP/1.1 100 Continue\r\nServer: x\r\n\r\nHTTP/1.0 200 OK\r\n\r\nrest";
    for (size_t piece : {size_t(1), size_t(3), continued.size()}) {
        LoginReply r;
        for (size_t at = 0; at < continued.size() && r.state() == LoginReply::State::need_more; at += piece)
            r.feed(std::span<const char>(continued.data() + at, std::min(piece, continued.size() - at)));
        EXPECT_EQ(r.state(), LoginReply::State::accepted) << piece;
        EXPECT_EQ(r.status_code(), 200);
    }
    auto once = [](std::string_view text) {
        LoginReply r;
        return r.feed(std::span<const char>(text.data(), text.size()));
    };
    EXPECT_EQ(once("HTTP/1.0 200 OK\r\n"), LoginReply::State::accepted);
    EXPECT_EQ(once("HTTP/1.1 100 Continue\r\n\r\n"), LoginReply::State::need_more);
    LoginReply put(true);
    EXPECT_EQ(put.feed(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), LoginReply::State::accepted);
    LoginReply refused_put(true);
    EXPECT_EQ(refused_put.feed(std::string_view("HTTP/1.0 401 Authentication Required\r\n")),
              LoginReply::State::refused);
    EXPECT_EQ(once("HTTP/1.0 401 Authentication Required\r\n\r\n200 OK"), LoginReply::State::refused);
    EXPECT_EQ(once("HTTP/1.0 2000 OK\r\n"), LoginReply::State::malformed);
    EXPECT_EQ(once("garbage 200 OK\r\n"), LoginReply::State::malformed);
    EXPECT_EQ(once("HTTP/1.0 200"), LoginReply::State::need_more);
    const std::string endless(1 << 20, 'x');
    EXPECT_EQ(once(endless), LoginReply::State::malformed);

    MetadataReply ok;
    EXPECT_TRUE(ok.feed(std::string_view("HTTP/1.0 200 OK\r\n\r\n<message>Metadata update successful</message>")));
    MetadataReply failed;
    EXPECT_FALSE(failed.feed(std::string_view("HTTP/1.0 200 OK\r\n\r\n<message>Source does not exist</message>")));
    MetadataReply flood;
    EXPECT_FALSE(flood.feed(endless));
    EXPECT_TRUE(flood.finished());
}

// Settings blocks keep their layout; the windows' rules; LAME's probe.
TEST(StreamEncoders, SettingsRulesAndDescriptions) {
    AacSettings aac{48000, 96000, 1, 0, 1, 0};
    AacSettings back;
    ASSERT_TRUE(unpack(pack(aac), back));
    EXPECT_EQ(back, aac);
    EXPECT_EQ(pack(VorbisSettings{}).size(), 24u);
    EXPECT_EQ(pack(Mp3Settings{}).size(), 12u);
    aac.bitrate = 128000;
    settle_aac(aac);
    EXPECT_EQ(aac.vbr, 0u);
    VorbisSettings v{96000, 64000, 128000, 48000, 2, 0};
    settle_vorbis(v, true);
    EXPECT_EQ(v.bitrate, 96000u);
    settle_vorbis(v, false);
    EXPECT_EQ(v.min_bitrate, 96000u);
    EncoderSettings e;
    EXPECT_EQ(e.describe(), "Ogg/Vorbis 128kB/s Stereo  48000Hz");
    e.type = encoder_aac;
    e.aac.sbr_ps = 1;
    EXPECT_EQ(e.describe(), "AAC 64 kB/s Stereo  44100Hz SBR  PS CBR");
    EXPECT_TRUE(probe_mp3(128000, 48000, 2));
    EXPECT_FALSE(probe_mp3(8000, 48000, 2));
    EXPECT_EQ(connection_status_text(status_streaming_error), "Streaing error");
    EXPECT_EQ(metadata_status_text(metadata_network), "Network  error");
}

}  // namespace
}  // namespace torvalen::stream
