/*
 * Adapts the ZooKeeper client to the Store interface and supplies the factory that connects such
 * clients over TLS. Each store call goes straight to the one client the store owns; errors come
 * back unchanged, and successful answers are cut down to what Store exposes. The factory fills in
 * the options, connects, and hands the client to the same wrapper that callers with their own
 * client use.
 */
#include "config_store/zk_calls.h"

#include "config_store/tls.h"

namespace config_store {

namespace {

class ZkStore final : public Store {
 public:
  explicit ZkStore(std::unique_ptr<zk::Client> client) : client_(std::move(client)) {}

  errors::Err AddAuth(const std::string& scheme, const std::string& auth) override {
    return client_->AddAuth(scheme, auth);
  }

  std::expected<bool, errors::Err> Exists(const std::string& path) override {
    auto st = client_->Exists(path);
    if (!st) return std::unexpected(st.error());
    // An absent node is a successful answer of false; an error means the call itself failed.
    return st->has_value();
  }

  errors::Err Create(const std::string& path, std::string_view data, std::int32_t flags,
                     const std::vector<zk::ACL>& acl) override {
    auto created = client_->Create(path, data, flags, acl);
    // The value of a successful create is dropped, since nullptr alone signals success here.
    return created ? nullptr : created.error();
  }

  std::expected<std::string, errors::Err> Get(const std::string& path) override {
    auto r = client_->Get(path);
    if (!r) return std::unexpected(r.error());
    // A member is not moved implicitly on return, so without the explicit move the data would be
    // copied.
    return std::move(r->data);
  }

  std::expected<WatchedData, errors::Err> GetW(const std::string& path) override {
    auto r = client_->GetW(path);
    if (!r) return std::unexpected(r.error());
    return WatchedData{std::move(r->data), std::move(r->watch)};
  }

  std::expected<std::vector<zk::ACL>, errors::Err> GetACL(const std::string& path) override {
    auto r = client_->GetACL(path);
    if (!r) return std::unexpected(r.error());
    return std::move(r->acl);
  }

  void Close() override { client_->Close(); }
  bool Connected() const override { return client_->Connected(); }

 private:
  std::unique_ptr<zk::Client> client_;
};

}  // namespace

std::shared_ptr<Store> WrapClient(std::unique_ptr<zk::Client> client) {
  return std::make_shared<ZkStore>(std::move(client));
}

StoreFactory ZkStoreFactory() {
  // Captures nothing: every call builds fresh options, dialer included, and a separate client.
  return [](const std::vector<std::string>& servers)
             -> std::expected<std::shared_ptr<Store>, errors::Err> {
    zk::Options opts;
    opts.servers = servers;
    // Only a request: the server's connect response carries the negotiated timeout.
    opts.sessionTimeout = std::chrono::seconds(1);
    opts.connectTimeout = std::chrono::seconds(1);
    opts.dialer = TlsDialer();
    auto client = zk::Client::Connect(std::move(opts));
    if (!client) return std::unexpected(client.error());
    return WrapClient(std::move(*client));
  };
}

}  // namespace config_store
