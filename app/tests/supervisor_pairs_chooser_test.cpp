// pick_local_folder under Xvfb: the desktop's folder chooser on the main loop, its answer handed
// to the waiting command; cancelled, chosen, and a chooser that goes away without answering.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <thread>

#include "desktop.hpp"
#include "supervisor_account_support.hpp"

namespace vesk {
namespace {

using test::TestDesktop;

// Shows the chooser on the main loop the test pumps, as the shell does, and waits for its answer.
struct ChooserApp : testing::RecordingApp {
  bool vanish = false;  // the chooser ends without answering
  std::optional<std::filesystem::path> pick_folder(std::string_view title) override {
    auto chosen = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto answer = chosen->get_future();
    if (vanish) {
      chosen.reset();
      return answer.get();
    }
    auto* job = new std::function<void()>([chosen, t = std::string(title)] {
      shell::choose_folder(nullptr, t,
                           [chosen](std::optional<std::filesystem::path> p) { chosen->set_value(p); });
    });
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return answer.get();
  }
};

GtkDialog* chooser_dialog() {
  GtkDialog* found = nullptr;
  TestDesktop::pump_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
        found = GTK_DIALOG(l->data);
    g_list_free(all);
    return found != nullptr;
  });
  return found;
}

struct Chooser : ::testing::Test {
  ChooserApp app;
  std::optional<Supervisor> sup;
  std::optional<testing::Answer> answer;
  std::thread command;

  void SetUp() override {
    TestDesktop::get();
    sup.emplace(TestDesktop::get().root() / "state");
  }
  void TearDown() override {
    if (command.joinable()) command.join();
  }
  // Runs the command on a worker, as the shell does, while the test pumps the main loop.
  void pick() {
    answer.reset();
    command = std::thread([this] {
      Resolver r([this](bool ok, std::string text) { answer = testing::Answer{true, ok, std::move(text)}; });
      EXPECT_TRUE(commands::invoke_handler(app, *sup, "pick_local_folder", nlohmann::json::object(), r));
    });
  }
  testing::Answer finished() {
    command.join();
    return answer.value_or(testing::Answer{});
  }
};

TEST_F(Chooser, CancelledAndChosen) {
  auto folder = TestDesktop::get().root() / "pick me";
  std::filesystem::create_directories(folder);

  pick();
  GtkDialog* dialog = chooser_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose a folder to sync");
  gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
  auto a = finished();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "null");

  pick();
  dialog = chooser_dialog();
  ASSERT_NE(dialog, nullptr);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
  ASSERT_TRUE(TestDesktop::pump_until([&] {
    gchar* now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    bool there = now != nullptr && folder == now;
    g_free(now);
    return there;
  }));
  gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
  a = finished();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, nlohmann::json(folder.native()).dump());
}

TEST_F(Chooser, AChooserWithoutAnswer) {
  app.vanish = true;
  pick();
  auto a = finished();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "channel closed");
}

}  // namespace
}  // namespace vesk
