// The client side of the hand/shake protocol.
#include "cent_common/handshake.h"
#include "platform/gotext/base64.h"
#include "platform/gotext/json.h"
#include "platform/gotext/print.h"
#include "platform/http/body.h"
#include "tap/tap.h"

namespace kopa::tap {
namespace {

// Answers of the server beyond this are refused.
constexpr size_t kMaxAnswerBytes = 1 << 20;

// POSTs payload as JSON and a line feed; the answer body, or why there is
// none: the step's name goes into the texts.
template <class T>
Result<std::string> Exchange(const http_clients::BaseHttpClient& client, const std::string& url, const T& payload,
                             const char* step, const char* Step) {
  auto body = gotext::EncodeJson(payload);
  if (!body.ok()) return gotext::Errorf("failed encoding %s request payload. error: %w", step, body.error());
  auto answer = client.Post(url, "application/json", *body);
  if (!answer.ok()) return answer.error();
  auto text = platform::http::ReadAll(answer->body(), kMaxAnswerBytes);
  if (!text.ok()) return gotext::Errorf("failed reading %s response body. error: %w", step, text.error());
  // The status is tested only after the body has been read, so that the error can quote the
  // server's text, for example the envelope with "TAP hand: no such key ghost".
  if (answer->status_code != 200) {
    return gotext::Errorf("TAP %s request failed. Status Code: %d, Body: %s", Step, answer->status_code, *text);
  }
  return text;
}

}  // namespace

Result<auth::sessions::types::AuthPayload> TapClient::GetUserData(const std::string& baseUrl) const {
  auto hand = Exchange(*httpClient, baseUrl + "/tap/v1/hand", cent_common::HandReqPayload{.Id = keyId}, "hand", "Hand");
  if (!hand.ok()) return hand.error();
  // The hand answer is bare Base64 text rather than JSON, so it is decoded as it stands.
  auto sealed = gotext::Base64Decode(*hand);
  if (!sealed.ok()) {
    return gotext::Errorf("failed base 64 decoding token recieved from hand response. error: %w", sealed.error());
  }
  // A private key that does not match the stored public key fails here, and no shake is sent. The
  // recorded challenge is then left to run out.
  auto challenge = platform::crypto::DecryptOAEP(privateKey, *sealed);
  if (!challenge.ok()) return gotext::Errorf("failed decrypting token. error: %w", challenge.error());

  auto shake = Exchange(*httpClient, baseUrl + "/tap/v1/shake",
                        cent_common::ShakeReqPayload{.Id = keyId, .Secret = *challenge}, "shake", "Shake");
  if (!shake.ok()) return shake.error();
  cent_common::ShakeResp answer;
  if (Error err = gotext::DecodeJson(*shake, answer); !err.ok()) {
    return gotext::Errorf("failed decoding shake response. error: %w", err);
  }
  auth::sessions::types::AuthPayload payload;
  // A server without a user-data function answers 200 with "data":null. Stopping here keeps an
  // empty payload from being returned as if it were a credential.
  if (answer.Data.is_null()) return NewError("shake response holds no user data");
  // Data is an untyped JSON value, so it is written back to text and parsed again to fill the
  // typed AuthPayload.
  auto data = gotext::MarshalJson(answer.Data);
  if (!data.ok()) return data.error();
  if (Error err = gotext::UnmarshalJson(*data, payload); !err.ok()) return err;
  return payload;
}

}  // namespace kopa::tap
