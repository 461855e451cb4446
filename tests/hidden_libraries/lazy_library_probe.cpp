// Runs one feature that needs a library opened on first use and prints its reply on standard
// output: `paste`, `http URL`, `page-fetch URL` (a request of the pages, allowed to any
// http://localhost port), `hosted BASE` (a hosted transcription of a short recording) or
// `import-repo HUB URL FILE` (HUB: the hub's base address).
#include <iostream>
#include <string>
#include <vector>

#include "commands/output.hpp"
#include "custom_models/commands.hpp"
#include "model_download/hub.hpp"
#include "murmur_http/http.hpp"
#include "murmur_shell/grants.hpp"
#include "murmur_shell/http.hpp"
#include "transcription_dispatch/hosted.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "paste") {
    murmurline::commands::output::PasteConfig cfg;
    cfg.wsl_lib_path = "/nonexistent/wsl/lib";
    murmurline::commands::output::set_paste_config(cfg);
    auto r = murmurline::commands::output::paste_keystroke_blocking();
    std::cout << (r ? std::string("pasted") : r.error()) << "\n";
    return 0;
  }
  if (args.size() == 2 && args[0] == "http") {
    murmur::http::Request req;
    req.url = args[1];
    auto r = murmur::http::perform(req);
    std::cout << (r ? "HTTP " + std::to_string(r->status) : r.error().text) << "\n";
    return 0;
  }
  if (args.size() == 2 && args[0] == "page-fetch") {
    namespace shell = murmur::shell;
    shell::Scope scope;
    scope.allow.push_back(*shell::UrlPattern::parse("http://localhost:*/**"));
    shell::http::Client client;
    auto r = client.create(shell::http::Request{.url = args[1]}, {scope}, "main");
    std::cout << (r ? std::string("created") : r.error()) << "\n";
    return 0;
  }
  if (args.size() == 2 && args[0] == "hosted") {
    namespace tr = murmurline::transcription;
    tr::HostedConfig cfg;
    cfg.api_base = args[1];
    tr::set_hosted_config(cfg);
    auto r = tr::transcribe_hosted("key", tr::Samples{std::vector<float>(1600, 0.25f), 16000});
    std::cout << (r ? *r : r.error().message) << "\n";
    return 0;
  }
  if (args.size() == 4 && args[0] == "import-repo") {
    if (auto set = murmurline::model_download::set_hub_base(args[1]); !set) {
      std::cerr << set.error() << "\n";
      return 2;
    }
    auto r = murmurline::custom_models::commands::import_custom_model_from_url(args[2], args[3]);
    std::cout << (r ? r->dump() : r.error()) << "\n";
    return 0;
  }
  std::cerr << "usage: lazy_library_probe paste | http URL | page-fetch URL | hosted BASE | "
               "import-repo HUB URL FILE\n";
  return 2;
}
