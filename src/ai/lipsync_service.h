#pragma once
#include <string>

#include "platform/http_client.h"
#include "util/log_func.h"

namespace tarvio {

// The client of the digital-human lip-sync service ("http://127.0.0.1:<digitalHumanPort>").
// A plain record built where it is used; every request is signed by the local-service transport.
struct LipSyncService {
  std::string BaseURL;
  std::string workflowToken;
  HttpClient client;  // the submission's client; the other calls make their own
  LogFunc logFn;      // may be empty

  // GET /api/ready (3 s): the service's `ready` flag. Throws "HTTP error %d: %s" for a status
  // other than 200, the decoding error for a body that is not the ready reply, and transport
  // errors unchanged.
  bool CheckReady() const;
  // POST /api/stop (3 s). Throws "停止数字人服务失败: HTTP %d" for a status of 300 or more and
  // transport errors unchanged.
  void StopService() const;
};

}  // namespace tarvio
