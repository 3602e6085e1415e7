// The tray icon class against a recording tray: the records it sends, the tooltip limits,
// its "added" bookkeeping and the way a lost icon comes back.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_tray.h"
#include "tray/notify_icon.h"

namespace {

constexpr HWND kOwner = 0x77;
constexpr UINT kIconId = 131;
// Has an image in kModule too, so it serves both as the image to change to and as the id of a
// different icon.
constexpr UINT kOtherIconId = 135;
constexpr UINT kCallback = 0x8001;

// A tooltip of `n` characters whose every position is recognisable, with a Cyrillic letter
// in it so that no conversion to a narrow text goes unnoticed.
CString Tip(std::size_t n) {
  // A character depends on its index alone: 5 gives the Cyrillic letter, 27 gives 'b'. Tip(63) is
  // therefore exactly the start of Tip(100), and the truncation checks compare against it.
  CString s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(i % 10 == 5 ? u'\u0416' : static_cast<char16_t>(u'a' + i % 26));
  return s;
}

// Reads up to the first terminator, so the field must be terminated, and whatever lies behind the
// terminator goes unnoticed here. The construction test checks that remainder itself.
CString TipOf(const NOTIFYICONDATAW& data) { return CString(data.szTip); }

// Images, strings and menus, in that order. The string list is empty on purpose: the row without
// tip and string depends on it. The menu has two popups, so a test can tell index 0 (items 7 and
// 8) from index 1 (item 9).
const CResourceModule kModule{
    {{kIconId, "connected"}, {kOtherIconId, "search"}},
    {},
    {{kIconId,
      {CMenuItem{0, u"Popup", {CMenuItem{7, u"First", {}, false}, CMenuItem{8, u"Second", {}, false}}, false},
       CMenuItem{0, u"Popup2", {CMenuItem{9, u"Third", {}, false}}, false}}}},
};

class NotifyIconTest : public ::testing::Test {
 protected:
  // The owner has to exist before an icon is made: for a missing window the constructor sends
  // nothing to the tray.
  void SetUp() override { tray.AddWindow(kOwner); }
  void TearDown() override { icon.reset(); }

  // The new object is built before the assignment destroys the old one. With an icon still alive
  // under the same owner and id, the new add would meet the old icon and the old object's delete
  // would follow it, so reset `icon` first.
  CNotifyIcon& Make(const char16_t* tip, HINSTANCE module = &kModule, UINT id = kIconId, UINT callback = kCallback) {
    icon = std::make_unique<CNotifyIcon>(CNotifyIcon::Context{tray}, kOwner, id, callback, module, tip);
    return *icon;
  }
  // ASSERT cannot be used in a function that returns a value. An empty log is therefore reported
  // by EXPECT and answered with a blank record, which keeps back() off an empty vector.
  FakeTrayService::Call LastCall() const {
    auto calls = tray.Calls();
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? FakeTrayService::Call{} : calls.back();
  }

  // Declared before `icon` and so destroyed after it: the icon's destructor still calls the tray.
  FakeTrayService tray;
  std::unique_ptr<CNotifyIcon> icon;
};

// ---- Construction: what the first record carries, and what the object keeps ---------------

struct ConstructionCase {
  // Also becomes part of the test's name, so it must be unique and hold letters, digits or
  // underscores.
  const char* name;
  bool ownerExists;
  const CResourceModule* module;
  std::optional<CString> tip;  // nullopt: construct without a tooltip
  bool refuseAdd;
  // Expected
  bool added;
  // When false the test stops after checking that the tray got no call; `flags` and `trayTip` are
  // then not looked at.
  bool trayCalled;
  UINT flags;
  CString trayTip;
  CString stored;
};

// The string sits under the icon's own id, which is where a missing tooltip is looked up.
const CResourceModule kWithString{{{kIconId, "connected"}}, {{kIconId, u"From the string table"}}, {}};
// Holds an image, but not under kIconId, so loading the icon fails although the module exists.
const CResourceModule kNoImage{{{kOtherIconId, "search"}}, {}, {}};

class Construction : public NotifyIconTest, public ::testing::WithParamInterface<ConstructionCase> {};

TEST_P(Construction, SendsTheFirstRecordAndKeepsTheTooltip) {
  const ConstructionCase& c = GetParam();
  // The constructor sends the add itself, so a missing owner or a refusal has to be arranged
  // before Make.
  if (!c.ownerExists) tray.RemoveWindow(kOwner);
  if (c.refuseAdd) tray.RefuseNextAdd();
  // A null pointer and a pointer to an empty text are different input: the first falls back to the
  // string resource, the second is a tooltip that happens to be empty.
  Make(c.tip ? c.tip->c_str() : nullptr, c.module);

  EXPECT_EQ(icon->IsAdded(), c.added ? TRUE : FALSE);
  EXPECT_EQ(icon->StoredTooltip(), c.stored);
  const auto calls = tray.Calls();
  if (!c.trayCalled) {
    EXPECT_TRUE(calls.empty());
    return;
  }
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.message, NIM_ADD);
  EXPECT_EQ(call.data.cbSize, sizeof(NOTIFYICONDATAW));
  EXPECT_EQ(call.data.hWnd, kOwner);
  EXPECT_EQ(call.data.uID, kIconId);
  EXPECT_EQ(call.data.uFlags, c.flags);
  EXPECT_EQ(call.data.uCallbackMessage, kCallback);
  // Loads the image a second time and compares handles, so equal resources must give equal
  // handles.
  EXPECT_EQ(call.data.hIcon, LoadIconW(c.module, kIconId));
  EXPECT_EQ(TipOf(call.data), c.trayTip);
  // Nothing beyond the terminator: the field is cleared before it is filled.
  for (std::size_t i = c.trayTip.size(); i < std::size(call.data.szTip); ++i) ASSERT_EQ(call.data.szTip[i], u'\0');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Construction,
    ::testing::Values(
        ConstructionCase{"ShortTip", true, &kModule, CString(u"Search"), false, true, true,
                         NIF_MESSAGE | NIF_ICON | NIF_TIP, u"Search", u"Search"},
        ConstructionCase{"Tip100CutAt63InTray", true, &kModule, Tip(100), false, true, true,
                         NIF_MESSAGE | NIF_ICON | NIF_TIP, Tip(63), Tip(100)},
        ConstructionCase{"Tip300StoredUpTo255", true, &kModule, Tip(300), false, true, true,
                         NIF_MESSAGE | NIF_ICON | NIF_TIP, Tip(63), Tip(255)},
        ConstructionCase{"EmptyTipIsStillATip", true, &kModule, CString(), false, true, true,
                         NIF_MESSAGE | NIF_ICON | NIF_TIP, u"", u""},
        ConstructionCase{"NoTipTakesTheStringResource", true, &kWithString, std::nullopt, false, true, true,
                         NIF_MESSAGE | NIF_ICON | NIF_TIP, u"From the string table", u"From the string table"},
        ConstructionCase{"NoTipNoStringSendsNoTip", true, &kModule, std::nullopt, false, true, true,
                         NIF_MESSAGE | NIF_ICON, u"", u""},
        ConstructionCase{"RefusedAddLeavesItNotAdded", true, &kModule, CString(u"x"), true, false, true,
                         NIF_MESSAGE | NIF_ICON | NIF_TIP, u"x", u"x"},
        ConstructionCase{"OwnerGoneCallsNothing", false, &kModule, CString(u"x"), false, false, false, 0, u"", u""},
        ConstructionCase{"MissingImageCallsNothing", true, &kNoImage, CString(u"x"), false, false, false, 0, u"", u""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NotifyIconTest, NullModuleMeansTheProgramModule) {
  // Module and tooltip are both null, so the text can come from nowhere but the module in the
  // context. kWithString is used because kModule has no string to find.
  icon = std::make_unique<CNotifyIcon>(CNotifyIcon::Context{tray, &kWithString}, kOwner, kIconId, kCallback, nullptr,
                                       nullptr);
  EXPECT_TRUE(icon->IsAdded());
  EXPECT_EQ(TipOf(LastCall().data), u"From the string table");
}

TEST_F(NotifyIconTest, CallbackZeroUsesOneRegisteredMessageForEveryObject) {
  // Two ids under one owner, so that the second add does not collide with the first.
  CNotifyIcon first({tray}, kOwner, kIconId, 0, &kModule, u"a");
  CNotifyIcon second({tray}, kOwner, kOtherIconId, 0, &kModule, u"b");
  // Registering a name again returns the same number, so the test can ask for it after the icons
  // were made.
  const UINT expected = tray.RegisterWindowMessage(u"CNotifyIcon_regMsg");
  EXPECT_EQ(first.CallbackMessage(), expected);
  EXPECT_EQ(second.CallbackMessage(), expected);
  for (const auto& call : tray.Calls()) EXPECT_EQ(call.data.uCallbackMessage, expected);
}

// ---- Changing the icon -----------------------------------------------------------------------

// One change after another on an icon made with `made`. A change that succeeds sends one
// NIM_MODIFY of the image and the tooltip (never NIF_MESSAGE) and the tray then shows that
// image; one that fails sends nothing and the tray keeps what it had.
struct SetIconStep {
  // The module handed to SetIcon; `imageModule` and `imageId` below say where the expected image
  // is found. For a step that fails, the expected fields are not read.
  const CResourceModule* module;
  UINT id;
  std::optional<CString> tip;  // nullopt: no tooltip given
  bool ok;
  // Expected after a change that succeeds
  const CResourceModule* imageModule;
  UINT imageId;
  CString trayTip;
  CString stored;
};

// The steps run in order on one icon, so a step starts from the tooltip the one before it left
// stored.
struct SetIconRow {
  const char* name;
  CString made;
  std::vector<SetIconStep> steps;
};

// Has image 135 and no other. The row that uses it passes 0x10087, whose low word 0x87 is 135;
// looked up by the full id, the image would not be found.
const CResourceModule kSearchOnly{{{kOtherIconId, "search"}}, {}, {}};

TEST_F(NotifyIconTest, SetIconChangesTheImageAndTheTooltip) {
  // clang-format off
  const SetIconRow rows[] = {
      {"without a tip it resends the stored tip", Tip(100),
       {{&kModule, kOtherIconId, std::nullopt, true, &kModule, kOtherIconId, Tip(63), Tip(100)}}},
      {"a tip replaces the stored tip, which a change without one then resends", u"old",
       {{&kModule, kIconId, CString(u"new"), true, &kModule, kIconId, u"new", u"new"},
        {&kModule, kIconId, std::nullopt, true, &kModule, kIconId, u"new", u"new"}}},
      {"it loads from the given module by the low word of the id", u"t",
       {{&kSearchOnly, 0x10000u | kOtherIconId, std::nullopt, true, &kSearchOnly, kOtherIconId, u"t", u"t"}}},
      {"a missing image sends nothing", u"t",
       {{&kNoImage, kIconId, CString(u"changed"), false, nullptr, 0, u"", u""}}},
  };
  // clang-format on
  for (const SetIconRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row in a function of its own: an ASSERT ends that row, not the rows after it.
    [&] {
      // The previous row's icon must leave the tray before Make adds another with the same owner
      // and id.
      icon.reset();
      tray.ClearCalls();
      Make(row.made.c_str());
      for (const SetIconStep& step : row.steps) {
        // Taken before the change, as a failed step must leave this very image in the tray.
        const auto shown = tray.IconOf(kOwner, kIconId);
        ASSERT_TRUE(shown);
        const HICON before = shown->hIcon;
        // Cleared for each step, so that the single call expected below belongs to this change and
        // not to the construction or an earlier step.
        tray.ClearCalls();
        const BOOL ok = icon->SetIcon(step.module, step.id, step.tip ? step.tip->c_str() : nullptr);
        ASSERT_EQ(ok, step.ok ? TRUE : FALSE);
        if (!step.ok) {
          EXPECT_TRUE(tray.Calls().empty());
          EXPECT_EQ(tray.IconOf(kOwner, kIconId)->hIcon, before);
          EXPECT_TRUE(icon->IsAdded());
          continue;
        }
        const auto calls = tray.Calls();
        ASSERT_EQ(calls.size(), 1u);
        const auto& call = calls[0];
        const HICON image = LoadIconW(step.imageModule, step.imageId);
        EXPECT_EQ(call.message, NIM_MODIFY);
        EXPECT_EQ(call.data.uFlags, NIF_ICON | NIF_TIP);
        EXPECT_EQ(call.data.hIcon, image);
        EXPECT_EQ(TipOf(call.data), step.trayTip);
        EXPECT_EQ(icon->StoredTooltip(), step.stored);
        EXPECT_EQ(tray.IconOf(kOwner, kIconId)->hIcon, image);
      }
    }();
  }
}

TEST_F(NotifyIconTest, ModifyOfAnIconNotAddedAddsItWithTheCallback) {
  // Refuses one add, the constructor's; the add that Modify sends afterwards goes through.
  tray.RefuseNextAdd();
  Make(u"first");
  ASSERT_FALSE(icon->IsAdded());
  ASSERT_TRUE(icon->Modify(LoadIconW(&kModule, kOtherIconId), u"second"));
  const auto call = LastCall();
  EXPECT_EQ(call.message, NIM_ADD);
  // A modify would leave NIF_MESSAGE out, but a newly added icon needs the callback again or its
  // clicks would have nowhere to go.
  EXPECT_EQ(call.data.uFlags, NIF_MESSAGE | NIF_ICON | NIF_TIP);
  EXPECT_EQ(call.data.uCallbackMessage, kCallback);
  EXPECT_EQ(TipOf(call.data), u"second");
  EXPECT_TRUE(icon->IsAdded());
}

TEST_F(NotifyIconTest, LostIconComesBackOnTheSecondChange) {
  Make(u"before");
  // The tray forgets the icon while the object still believes it added, so the two disagree until
  // the next change.
  tray.RestartHost();
  tray.ClearCalls();

  // The flag is still set, so this goes out as NIM_MODIFY and fails. The failure clears the flag
  // and is not retried within the same call, hence no icon yet.
  EXPECT_FALSE(icon->SetIcon(&kModule, kOtherIconId, u"one"));
  EXPECT_FALSE(icon->IsAdded());
  EXPECT_EQ(tray.IconCount(), 0u);

  // With the flag clear the same method now sends NIM_ADD, carrying the new image, the new tooltip
  // and the callback.
  EXPECT_TRUE(icon->SetIcon(&kModule, kIconId, u"two"));
  EXPECT_TRUE(icon->IsAdded());
  const auto calls = tray.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].message, NIM_MODIFY);
  EXPECT_EQ(calls[1].message, NIM_ADD);
  const auto shown = tray.IconOf(kOwner, kIconId);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->hIcon, LoadIconW(&kModule, kIconId));
  EXPECT_EQ(shown->tip, u"two");
  EXPECT_EQ(shown->uCallbackMessage, kCallback);
}

TEST_F(NotifyIconTest, RefusedModifyIsFollowedByAnAdd) {
  Make(u"t");
  // Here the tray refuses while it still has the icon, unlike after a restart, where the icon is
  // gone.
  tray.RefuseNextModify();
  EXPECT_FALSE(icon->Modify(nullptr, u"x"));
  EXPECT_FALSE(icon->IsAdded());
  // The tray still has the icon, so this add is refused too; the flag follows the tray.
  EXPECT_FALSE(icon->Modify(nullptr, u"y"));
  EXPECT_EQ(LastCall().message, NIM_ADD);
  // The image passed was null, so NIF_ICON is left out.
  EXPECT_EQ(LastCall().data.uFlags, NIF_MESSAGE | NIF_TIP);
}

TEST_F(NotifyIconTest, AddWithOwnerGoneLeavesTheFlagAlone) {
  Make(u"t");
  tray.RemoveWindow(kOwner);
  tray.ClearCalls();
  // The owner is checked before anything is sent. FALSE therefore does not mean the icon is gone:
  // without an answer from the tray the flag stays as it was.
  EXPECT_FALSE(icon->Add(LoadIconW(&kModule, kIconId), u"t"));
  EXPECT_TRUE(icon->IsAdded());
  EXPECT_TRUE(tray.Calls().empty());
}

// ---- Removing the icon ---------------------------------------------------------------------

TEST_F(NotifyIconTest, DeleteFollowsTheTraysAnswer) {
  Make(u"t");
  tray.RefuseNextDelete();
  // The flag becomes the opposite of the tray's answer: refused gives TRUE, accepted gives FALSE.
  // Delete asks the tray even when the flag is already clear, as the last step shows.
  EXPECT_FALSE(icon->Delete());
  EXPECT_TRUE(icon->IsAdded());
  EXPECT_TRUE(icon->Delete());
  EXPECT_FALSE(icon->IsAdded());
  // The record carries no fields to change; owner and id are enough to name the icon.
  EXPECT_EQ(LastCall().data.uFlags, 0u);
  EXPECT_EQ(LastCall().data.cbSize, sizeof(NOTIFYICONDATAW));
  // The tray no longer has it: a second delete is refused, and the object takes the icon to
  // be there still.
  EXPECT_FALSE(icon->Delete());
  EXPECT_TRUE(icon->IsAdded());
}

TEST_F(NotifyIconTest, DestructorAlwaysAsksTheTrayToRemoveTheIcon) {
  // In the second round the owner is gone, so construction adds nothing, yet the destructor still
  // sends its delete. It does not depend on the flag.
  for (bool ownerExists : {true, false}) {
    if (!ownerExists) tray.RemoveWindow(kOwner);
    Make(u"t");
    tray.ClearCalls();
    icon.reset();
    const auto calls = tray.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].message, NIM_DELETE);
    EXPECT_EQ(calls[0].data.uID, kIconId);
    EXPECT_EQ(tray.IconCount(), 0u);
  }
}

// ---- Notifications and the context menu --------------------------------------------------

struct HookLog {
  // The hooks receive no pointer to the test, so what they see and what they should answer goes
  // through this global. Tests that use it must reset it.
  std::vector<std::pair<HWND, UINT>> onMenu;
  int prepareCalls = 0;
  BOOL prepareResult = TRUE;
  UINT newFlags = 0;
  int newIndex = 0;
} g_hooks;

void OnMenuHook(HWND owner, UINT id) { g_hooks.onMenu.emplace_back(owner, id); }
// Writes the flags and the index only when it answers TRUE, and leaves the menu handle as it came,
// so the popup is still taken from the icon's own menu.
BOOL PrepareHook(HWND, UINT, HMENU*, UINT* flags, int* index) {
  ++g_hooks.prepareCalls;
  if (g_hooks.prepareResult) {
    *flags = g_hooks.newFlags;
    *index = g_hooks.newIndex;
  }
  return g_hooks.prepareResult;
}

// A notification as the window receives it: `wParam` carries the icon id, `lParam` the mouse
// message.
struct NotifyCase {
  const char* name;
  HWND hWnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  bool menuShown;
};

class Notify : public NotifyIconTest, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(Notify, OnlyARightButtonReleaseOnThisIconShowsTheMenu) {
  const NotifyCase& c = GetParam();
  Make(u"t");
  tray.SetCursorPos(POINT{300, 400});
  icon->OnNotify(c.hWnd, c.message, c.wParam, c.lParam);
  EXPECT_EQ(tray.Popups().size(), c.menuShown ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Routing, Notify,
    ::testing::Values(NotifyCase{"RightUp", kOwner, kCallback, kIconId, WM_RBUTTONUP, true},
                      NotifyCase{"OtherId", kOwner, kCallback, kOtherIconId, WM_RBUTTONUP, false},
                      NotifyCase{"OtherWindow", 0x78, kCallback, kIconId, WM_RBUTTONUP, false},
                      NotifyCase{"OtherMessage", kOwner, kCallback + 1, kIconId, WM_RBUTTONUP, false},
                      NotifyCase{"RightDown", kOwner, kCallback, kIconId, WM_RBUTTONDOWN, false},
                      NotifyCase{"DoubleClick", kOwner, kCallback, kIconId, WM_LBUTTONDBLCLK, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NotifyIconTest, TaskbarCreatedAddsTheIconAgainWithItsImageAndTip) {
  Make(Tip(100).c_str());
  // Changes the image but not the tooltip. The icon added later must show this image, not the one
  // from construction, with the stored 100 characters cut to 63 again.
  ASSERT_TRUE(icon->SetIcon(&kModule, kOtherIconId, nullptr));
  tray.RestartHost();
  tray.ClearCalls();
  // Comes with no window and no id, so it has to be recognised before the checks that tie a
  // notification to this icon. The flag is still set from before the restart, and that is what
  // lets the icon be added again.
  icon->OnNotify(0, tray.RegisterWindowMessage(u"TaskbarCreated"), 0, 0);
  const auto calls = tray.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message, NIM_ADD);
  EXPECT_EQ(calls[0].data.hIcon, LoadIconW(&kModule, kOtherIconId));
  EXPECT_EQ(TipOf(calls[0].data), Tip(63));
  EXPECT_TRUE(icon->IsAdded());
  EXPECT_TRUE(tray.Popups().empty());
}

TEST_F(NotifyIconTest, TaskbarCreatedLeavesAnIconThatWasNotAdded) {
  tray.RefuseNextAdd();
  Make(u"t");
  // Drops the refused add from the log, so an empty log below means that the message caused no new
  // attempt.
  tray.ClearCalls();
  icon->OnNotify(0, tray.RegisterWindowMessage(u"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(tray.Calls().empty());
}

TEST_F(NotifyIconTest, ContextMenuShowsThePopupCentredAboveTheCursorThenPostsNull) {
  Make(u"t");
  tray.SetCursorPos(POINT{300, 400});
  icon->ShowContextMenu(kOwner, kIconId);
  const auto popups = tray.Popups();
  ASSERT_EQ(popups.size(), 1u);
  // Centred on the cursor's x with the bottom edge at its y, so the menu opens upwards.
  EXPECT_EQ(popups[0].flags, TPM_CENTERALIGN | TPM_BOTTOMALIGN);
  EXPECT_EQ(popups[0].pt.x, 300);
  EXPECT_EQ(popups[0].pt.y, 400);
  EXPECT_EQ(popups[0].owner, kOwner);
  ASSERT_EQ(popups[0].popup.popup.size(), 2u);
  EXPECT_EQ(popups[0].popup.popup[0].id, 7u);
  // The owner must be in the foreground before the popup opens, or the menu would not close on a
  // click elsewhere. The WM_NULL posted afterwards belongs to the same Windows convention.
  EXPECT_EQ(tray.ForegroundRequests(), std::vector<HWND>{kOwner});
  const auto posted = tray.PostedMessages();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].hWnd, kOwner);
  EXPECT_EQ(posted[0].message, WM_NULL);
  EXPECT_EQ(posted[0].wParam, 0u);
  EXPECT_EQ(posted[0].lParam, 0);
  const auto trace = tray.Trace();
  // Skips the first entry, the add made by the constructor; the four left must come in this order.
  const std::vector<std::string> order(trace.begin() + 1, trace.end());  // after the add
  EXPECT_EQ(order, (std::vector<std::string>{"cursor", "foreground", "popup", "post"}));
}

struct MenuCase {
  const char* name;
  UINT iconId;  // the menu id is its low word
  const CResourceModule* module;
  bool onMenuHook;
  bool prepareHook;
  BOOL prepareResult;
  // Index of the popup in the icon's menu. In kModule 0 opens with item 7 and 1 with item 9, while
  // 5 is past the end and shows nothing.
  int prepareIndex;
  // Expected
  bool shown;
  UINT firstItem;
};

// The image is there and the menu is not, so the icon is added as usual and the missing menu alone
// decides the result.
const CResourceModule kNoMenu{{{kIconId, "connected"}, {0, "zero"}}, {}, {}};
// Has a real menu under id 0, so when nothing is shown the reason is the zero id and not a missing
// resource.
const CResourceModule kIconZero{{{0, "zero"}}, {}, {{0, {CMenuItem{0, u"P", {CMenuItem{1, u"A", {}, false}}, false}}}}};

class Menu : public NotifyIconTest, public ::testing::WithParamInterface<MenuCase> {
 protected:
  void TearDown() override {
    // The log outlives the fixture; without this a later test would start with this one's calls
    // and answers.
    g_hooks = HookLog{};
    NotifyIconTest::TearDown();
  }
};

TEST_P(Menu, RightButtonReleaseGoesToTheHookOrTheMenu) {
  const MenuCase& c = GetParam();
  g_hooks = HookLog{};
  g_hooks.prepareResult = c.prepareResult;
  // Differs from the default alignment, so the flags of the popup show whether the hook's choice
  // was used.
  g_hooks.newFlags = 0x8;
  g_hooks.newIndex = c.prepareIndex;
  Make(u"t", c.module, c.iconId);
  icon->SetMenuHooks(c.onMenuHook ? &OnMenuHook : nullptr, c.prepareHook ? &PrepareHook : nullptr);
  icon->OnNotify(kOwner, kCallback, c.iconId, WM_RBUTTONUP);

  const auto popups = tray.Popups();
  ASSERT_EQ(popups.size(), c.shown ? 1u : 0u);
  if (c.shown) {
    // at() throws on an empty popup, which fails the test instead of reading past the end.
    EXPECT_EQ(popups[0].popup.popup.at(0).id, c.firstItem);
    EXPECT_EQ(popups[0].flags, c.prepareHook ? 0x8u : TPM_CENTERALIGN | TPM_BOTTOMALIGN);
  }
  // A declined or empty menu neither takes the foreground nor posts anything.
  EXPECT_EQ(tray.PostedMessages().size(), c.shown ? 1u : 0u);
  EXPECT_EQ(tray.ForegroundRequests().size(), c.shown ? 1u : 0u);
  if (c.onMenuHook) {
    EXPECT_EQ(g_hooks.onMenu, (std::vector<std::pair<HWND, UINT>>{{kOwner, c.iconId}}));
    // Both hooks are set in this row: the first takes over completely and the prepare hook is not
    // asked.
    EXPECT_EQ(g_hooks.prepareCalls, 0);
  }
}

// The last row's id 0x10000 has the low word 0. Its prepare hook would agree to popup 0, which
// exists, and still no menu appears.
INSTANTIATE_TEST_SUITE_P(
    Cases, Menu,
    ::testing::Values(MenuCase{"PlainMenu", kIconId, &kModule, false, false, TRUE, 0, true, 7},
                      MenuCase{"OnMenuHookReplacesTheMenu", kIconId, &kModule, true, true, TRUE, 0, false, 0},
                      MenuCase{"PrepareHookPicksPopupAndFlags", kIconId, &kModule, false, true, TRUE, 1, true, 9},
                      MenuCase{"PrepareHookCancels", kIconId, &kModule, false, true, FALSE, 0, false, 0},
                      MenuCase{"PrepareHookPicksNoPopup", kIconId, &kModule, false, true, TRUE, 5, false, 0},
                      MenuCase{"NoMenuResource", kIconId, &kNoMenu, false, false, TRUE, 0, false, 0},
                      MenuCase{"MenuIdZeroShowsNothing", 0x10000u, &kIconZero, false, true, TRUE, 0, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NotifyIconTest, MenuIdZeroDoesNotEvenReadTheCursor) {
  Make(u"t", &kIconZero, 0x10000u);
  // Shows that image 0 loads and the icon is in the tray, so what stops the menu is its id.
  ASSERT_TRUE(icon->IsAdded());
  tray.ClearCalls();
  // Called directly, so the silence comes from this method and not from the filtering in OnNotify.
  // The trace would record a cursor read, which comes first when a menu is shown.
  icon->ShowContextMenu(kOwner, 0x10000u);
  EXPECT_TRUE(tray.Trace().empty());
}

}  // namespace
