/*
 * Runs a real manager on a real queue and checks, through the tasks it takes and sends, how
 * activation groups appear, switch and vanish. ManagerRig publishes the settings first, then
 * carries state requests, whose promise it waits on, and switch requests, which give no answer of
 * their own. A switch is therefore observed through a later state request, the recorded broadcast
 * or the error it causes. The steps within a test share one manager, so their order matters.
 */
#include "pipeline/preset_activation_manager.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "pipeline_rig.h"
#include "queue_test_workers.h"

namespace preset_activation_manager_test {

using Context = vud::data::context::v2::Context;
using StatePromise = std::shared_ptr<std::promise<std::shared_ptr<Context>>>;
using node_testing::compiledSettings;
using node_testing::PipelineRig;
namespace types = QueueBaseTypes::SystemTypes;

Context withDefaultState(Context settings, bool state) {
  // Indexing creates the levels that are not there yet, so settings without the section work too.
  // `settings` is a by-value copy, so the caller's tree stays as it was.
  settings["static_configuration"]["preset_activation_state"]["default_state"] = state;
  return settings;
}

// A manager on a real queue, a recorder of its broadcasts, and the two
// requests a user of the manager makes.
class ManagerRig {
 public:
  // The default settings have no preset_activation_state section, so the manager stays at its
  // built-in default, true. The recorder joins the queue in the initialiser list, before the
  // manager does, so no broadcast can come too early for it.
  explicit ManagerRig(const Context& settings = compiledSettings({}))
      : rig(settings),
        broadcasts(node_testing::addRecorder(rig.queue, {types::SET_PRESET_ACTIVATION_STATE_EVENT})) {
    rig.queue->addWorker(
        std::make_shared<PresetActivationManager>(rig.queue, rig.logger, rig.paths));
    // A broadcast orders the settings before every request that follows;
    // the start-up answer, older, is then passed over.
    rig.feed.publish(settings);
  }

  // A state request; blocks until the manager answered.
  Context ask(const std::string& node, const std::string& current, const std::string& next) {
    // An empty `current` means joining, an empty `next` leaving, two different names moving and
    // the same name twice staying. An empty `node` would be taken as a request for the whole
    // table.
    Queue::Task request;
    request["node_identificator"] = node;
    request["current_group_id"] = current;
    request["new_group_id"] = next;
    return send(std::move(request));
  }
  // The whole table: a request carrying only its promise.
  Context table() { return send(Queue::Task()); }

  // Takes the payload as it is, so that a test can leave out a key or give it a wrong type.
  void switchGroup(Context payload) {
    Queue::Task task(std::move(payload));
    task.type = types::PRESET_ACTIVATION_EVENT;
    rig.queue->addTask(std::move(task), Queue::SYNCHRONOUS);
  }
  void switchGroup(const std::string& group, bool enable) {
    switchGroup(Context{{"activation_group_id", group}, {"enable", enable}});
  }

  // Must stay declared before `broadcasts`, whose initialiser uses rig.queue: members are
  // initialised in declaration order.
  PipelineRig rig;
  std::shared_ptr<queue_testing::RecordingWorker> broadcasts;

 private:
  Context send(Queue::Task request) {
    auto promise = std::make_shared<std::promise<std::shared_ptr<Context>>>();
    // Taken before the promise pointer is moved into the request, because `promise` is null after
    // that.
    std::future<std::shared_ptr<Context>> answer = promise->get_future();
    request.type = types::PRESET_ACTIVATION_STATE_REQUEST_EVENT;
    request["state_promise"] = StatePromise(std::move(promise));
    rig.queue->addTask(std::move(request), Queue::SYNCHRONOUS);
    // The bounded wait turns an unanswered request into a test failure; a bare get() could block
    // the test run for good.
    if (answer.wait_for(queue_testing::kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return Context();
    }
    std::shared_ptr<Context> result = answer.get();
    return result ? *result : Context();
  }
};

Context enable(bool on) { return Context{{"enable", on}}; }

TEST(PresetActivationManagerTest, AnswersFollowTheGroupsTheirGatesJoinAndLeave) {
  ManagerRig manager;
  struct Step {
    // `next` also names the group of a kSwitch step. `on` is read only for kSwitch, and `expected`
    // only for the other two kinds.
    enum { kAsk, kTable, kSwitch } what;
    std::string node, current, next;
    bool on;
    Context expected;
    const char* why;
  };
  // One continuous script. For example, A starts as true with n1, is switched to false, and n2
  // joins and gets false. When n1 leaves, n2 still holds A, so false is kept; when n2 leaves, the
  // member set is empty and A is erased, which is why n3 later gets true again. Inserting or
  // removing a step changes what the following ones should expect.
  const Step steps[] = {
      {Step::kTable, "", "", "", false, Context(), "no group known yet"},
      {Step::kAsk, "n1", "", "", false, Context(), "a gate without a group"},
      {Step::kAsk, "n1", "", "A", false, enable(true), "the first gate makes A, in the default state"},
      {Step::kSwitch, "", "", "A", false, Context(), "switching A off"},
      {Step::kTable, "", "", "", false, Context{{"A", false}}, "the table shows the switch"},
      {Step::kAsk, "n2", "", "A", false, enable(false), "a second gate takes A's state"},
      {Step::kAsk, "n1", "A", "", false, Context(), "the first gate leaves"},
      {Step::kTable, "", "", "", false, Context{{"A", false}}, "A keeps its state for n2"},
      {Step::kAsk, "n2", "A", "", false, Context(), "the last gate leaves"},
      {Step::kTable, "", "", "", false, Context(), "an emptied group is forgotten"},
      {Step::kAsk, "n3", "", "A", false, enable(true), "A comes back in the default state"},
      {Step::kSwitch, "", "", "Z", true, Context(), "a switch for a group nobody joined"},
      {Step::kTable, "", "", "", false, Context{{"A", true}}, "creates no entry"},
      {Step::kAsk, "n3", "A", "B", false, enable(true), "moving from A (alone) to B"},
      {Step::kTable, "", "", "", false, Context{{"B", true}}, "A is gone with its last gate"},
      {Step::kAsk, "n4", "C", "", false, Context(), "leaving a group it never joined"},
      {Step::kAsk, "n3", "B", "B", false, enable(true), "staying in B asks B's state"},
      {Step::kSwitch, "", "", "B", false, Context(), "switching B off"},
      {Step::kAsk, "n3", "B", "B", false, enable(false), "and staying sees it"},
  };
  std::size_t switches = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    switch (step.what) {
      case Step::kAsk:
        EXPECT_EQ(manager.ask(step.node, step.current, step.next), step.expected);
        break;
      case Step::kTable:
        EXPECT_EQ(manager.table(), step.expected);
        break;
      case Step::kSwitch:
        manager.switchGroup(step.next, step.on);
        ++switches;
        break;
    }
  }
  // Every switch was passed on to the gates, payload unchanged.
  ASSERT_TRUE(manager.broadcasts->waitForCount(switches));
  const std::vector<Queue::Task> sent = manager.broadcasts->received();
  // The broadcasts arrive in script order: index 0 is A off, 1 is Z on, 2 is B off. Z has no
  // gates, so this entry shows that the broadcast goes out for an unknown group too. The cast
  // compares the payload without the task's type.
  EXPECT_EQ(static_cast<const Context&>(sent[1]),
            (Context{{"activation_group_id", "Z"}, {"enable", true}}));
  EXPECT_TRUE(manager.rig.errorTexts().empty());
}

TEST(PresetActivationManagerTest, NewGroupsTakeTheConfiguredDefaultState) {
  ManagerRig manager(withDefaultState(compiledSettings({}), false));
  // The built-in default is true, so false can only come from the published settings.
  EXPECT_EQ(manager.ask("n1", "", "A"), enable(false));

  // Settings without "default_state" keep the one in force; settings
  // without the whole section (or without the compiled pipeline) leave the
  // manager answering.
  Context noDefault = compiledSettings({});
  // Makes the section present but without the key, so the typed read falls back to the value in
  // force, here false.
  noDefault["static_configuration"]["preset_activation_state"]["other"] = 1;
  manager.rig.feed.publish(noDefault);
  EXPECT_EQ(manager.ask("n2", "", "B"), enable(false));
  manager.rig.feed.publish(compiledSettings({}));
  manager.rig.feed.publish(Context{{"log_params", Context()}});
  EXPECT_EQ(manager.ask("n3", "", "C"), enable(false));

  // A new default reaches only groups made afterwards.
  manager.rig.feed.publish(withDefaultState(compiledSettings({}), true));
  // A has been listed as false since n1 joined, so n4 takes that stored state; D is new and is
  // made with the new default.
  EXPECT_EQ(manager.ask("n4", "", "A"), enable(false));
  EXPECT_EQ(manager.ask("n5", "", "D"), enable(true));
}

TEST(PresetActivationManagerTest, MalformedRequestsAreRejectedWithoutChange) {
  ManagerRig manager;
  EXPECT_EQ(manager.ask("n1", "", "A"), enable(true));
  const std::string typeMismatch = "Context type mismatch: ";
  struct Case {
    Context payload;
    std::string error;
    const char* why;
  };
  // The group is read before `enable`, so the requested type in the message tells which read
  // failed: std::string for a missing group, bool for an absent or textual `enable`.
  const Case cases[] = {
      {Context{{"activation_group_id", "A"}, {"enable", "no"}},
       typeMismatch + typeid(bool).name() + " was requested", "enable is text"},
      {Context{{"enable", false}},
       typeMismatch + typeid(std::string).name() + " was requested", "no group"},
      {Context{{"activation_group_id", "A"}},
       typeMismatch + typeid(bool).name() + " was requested", "no enable"},
  };
  std::size_t errors = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    manager.switchGroup(c.payload);
    // The error is raised on the manager's worker thread, so back() may be read only once the
    // expected count is reached.
    ASSERT_TRUE(manager.rig.waitForErrors(++errors));
    EXPECT_EQ(manager.rig.errorTexts().back(), c.error);
  }
  // A promise of another type: nothing can be answered.
  Queue::Task badPromise;
  badPromise.type = types::PRESET_ACTIVATION_STATE_REQUEST_EVENT;
  badPromise["state_promise"] = std::string("not a promise");
  manager.rig.queue->addTask(std::move(badPromise), Queue::SYNCHRONOUS);
  ASSERT_TRUE(manager.rig.waitForErrors(++errors));
  // A request without a promise is passed over.
  Queue::Task noPromise(Context{{"node_identificator", "n9"}, {"new_group_id", "Q"}});
  noPromise.type = types::PRESET_ACTIVATION_STATE_REQUEST_EVENT;
  manager.rig.queue->addTask(std::move(noPromise), Queue::SYNCHRONOUS);

  // This answer also orders the test: the worker has then handled the request without a promise,
  // so the counts below are final. Q is absent because that request returned before touching the
  // groups.
  EXPECT_EQ(manager.table(), (Context{{"A", true}}));
  // Both fields of a switch are read before it is sent on, so a malformed one reaches no gate.
  EXPECT_EQ(manager.broadcasts->receivedCount(), 0u);
  EXPECT_EQ(manager.rig.errorTexts().size(), errors);
}

}  // namespace preset_activation_manager_test
