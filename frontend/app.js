// The page of the main window: the engine's status, the conversations the
// engine holds, and one conversation to read and write in. It talks to the
// engine directly with the address and token the app hands it, and tells the
// app when it is ready, when it has painted, and that it is still alive.
(function () {
  "use strict";

  var runtime = window.runtime;
  var bound = window.zolt && window.zolt.bindings && window.zolt.bindings.SidecarAPI;

  var statusView = document.getElementById("engine-status");
  var errorView = document.getElementById("error");
  var listView = document.getElementById("conversations");
  var messagesView = document.getElementById("messages");
  var composer = document.getElementById("composer");
  var input = document.getElementById("message-input");
  var sendButton = document.getElementById("send");
  var newButton = document.getElementById("new-conversation");
  var minimiseButton = document.getElementById("minimise");
  var quitButton = document.getElementById("quit");

  var HEARTBEAT_MS = 5000;

  var endpoint = null;  // The engine's address and token, until the app says they changed.
  var current = null;   // The open conversation's id.
  var queue = Promise.resolve();  // The user's actions, one after the other.

  function emit(name) {
    if (runtime && runtime.EventsEmit) runtime.EventsEmit.apply(null, arguments);
  }

  // ---- launch surface and liveness ----

  // Orders each report of this page load after those of earlier loads.
  var stampOrigin = (window.performance && performance.timeOrigin) || Date.now();
  var stampSeq = 0;

  function report(name) {
    stampSeq += 1;
    emit(name, stampOrigin, stampSeq);
  }

  function beat() {
    if (document.visibilityState === "hidden") return;
    report("zolt:renderer-heartbeat");
  }

  document.addEventListener("visibilitychange", function () {
    report(document.visibilityState === "hidden" ? "zolt:renderer-hidden" : "zolt:renderer-heartbeat");
  });

  // ---- display ----

  function showError(text) {
    errorView.textContent = text;
    errorView.hidden = false;
  }

  function clearError() {
    errorView.textContent = "";
    errorView.hidden = true;
  }

  function showStatus(status) {
    var kind = (status && status.kind) || "unknown";
    statusView.dataset.kind = kind;
    var text = kind.replace(/_/g, " ");
    if (status && status.reason) text += " (" + status.reason + ")";
    statusView.textContent = text;
  }

  function setComposer(enabled) {
    input.disabled = !enabled;
    sendButton.disabled = !enabled;
  }

  function renderList(sessions) {
    listView.replaceChildren();
    sessions.forEach(function (session) {
      var item = document.createElement("li");
      var open = document.createElement("button");
      open.type = "button";
      open.dataset.id = session.id;
      open.textContent = session.name || "New conversation";
      open.title = session.id;
      if (session.id === current) open.setAttribute("aria-current", "true");
      open.addEventListener("click", function () { run(function () { return openConversation(session.id); }); });
      item.appendChild(open);
      listView.appendChild(item);
    });
  }

  function renderEvents(events) {
    messagesView.replaceChildren();
    events.forEach(function (event) {
      if (typeof event.text !== "string") return;
      var item = document.createElement("li");
      item.className = event.type === "user_message" || event.role === "user" ? "user" : "assistant";
      item.textContent = event.text;
      messagesView.appendChild(item);
    });
    messagesView.scrollTop = messagesView.scrollHeight;
  }

  // ---- the engine ----

  function randomId() {
    var bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.prototype.map.call(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join("");
  }

  function getEndpoint() {
    if (endpoint) return Promise.resolve(endpoint);
    if (!bound) return Promise.reject(new Error("The app did not give this page its engine calls."));
    return bound.GatewayEndpoint().then(function (found) {
      if (!found || !found.http_base) throw new Error("The engine has no address yet.");
      if (found.token === null || found.token === undefined) {
        throw new Error("The engine is not serving yet, so there is no token to call it with.");
      }
      endpoint = found;
      return found;
    });
  }

  // The engine's own account of a failed call, when its answer carries one.
  function engineReason(body) {
    if (!body || typeof body !== "object") return "";
    var error = body.error && typeof body.error === "object" ? body.error : body;
    return [error.code, error.message].filter(function (part) { return typeof part === "string" && part; }).join(": ");
  }

  function call(method, path, body) {
    return getEndpoint().then(function (where) {
      var base = where.http_base.replace(/\/+$/, "");
      var headers = { Accept: "application/json" };
      if (where.token) headers.Authorization = "Bearer " + where.token;
      var init = { method: method, headers: headers, cache: "no-store" };
      if (body !== undefined) {
        headers["Content-Type"] = "application/json";
        init.body = JSON.stringify(body);
      }
      return fetch(base + path, init).catch(function (err) {
        // The engine may have restarted with another address or token.
        endpoint = null;
        throw new Error("Could not reach the engine at " + base + ": " + err.message);
      }).then(function (answer) {
        return answer.text().then(function (text) {
          var parsed = null;
          try { parsed = text ? JSON.parse(text) : null; } catch (e) { parsed = null; }
          if (!answer.ok) {
            if (answer.status === 401) endpoint = null;
            var reason = engineReason(parsed);
            throw new Error(method + " " + path + " failed: the engine answered " + answer.status +
                            (reason ? " (" + reason + ")" : ""));
          }
          if (parsed === null || typeof parsed !== "object") {
            throw new Error(method + " " + path + " failed: the engine's answer is not a JSON object.");
          }
          return parsed;
        });
      });
    });
  }

  function sessionPath(id, tail) {
    return "/api/agent/sessions/" + encodeURIComponent(id) + tail;
  }

  function loadConversations() {
    return call("GET", "/api/sessions").then(function (answer) {
      renderList(Array.isArray(answer.sessions) ? answer.sessions : []);
    });
  }

  function loadTimeline() {
    var id = current;
    return call("GET", sessionPath(id, "/snapshot")).then(function (answer) {
      if (id === current) renderEvents(Array.isArray(answer.events) ? answer.events : []);
    });
  }

  function openConversation(id) {
    current = id;
    setComposer(true);
    return loadTimeline().then(loadConversations);
  }

  function createConversation() {
    return call("POST", "/api/agent/sessions", {
      schema_version: 1,
      creation_request_id: randomId(),
      request_id: randomId(),
      surface: "chat"
    }).then(function (answer) {
      if (typeof answer.session_id !== "string" || !answer.session_id) {
        throw new Error("The engine created a conversation but did not say which.");
      }
      return openConversation(answer.session_id);
    }).then(function () { input.focus(); });
  }

  function sendMessage(text) {
    return trackTurn(current, call("POST", sessionPath(current, "/commands"), {
      schema_version: 1,
      command_id: randomId(),
      request_id: randomId(),
      session_id: current,
      frame: { type: "prompt", text: text }
    }).then(function (receipt) {
      if (receipt.state === "rejected" || receipt.state === "failed" || receipt.state === "cancelled") {
        var reason = engineReason(receipt);
        throw new Error("The engine did not take the message: " + receipt.state + (reason ? " (" + reason + ")" : ""));
      }
      input.value = "";
      return loadTimeline().then(loadConversations);
    }));
  }

  // Runs the actions one at a time, in the order asked, and shows what went
  // wrong with each.
  function run(action) {
    queue = queue.then(function () {
      clearError();
      return action();
    }).catch(function (err) {
      showError(err && err.message ? err.message : String(err));
    });
    return queue;
  }

  newButton.addEventListener("click", function () { run(createConversation); });

  composer.addEventListener("submit", function (event) {
    event.preventDefault();
    var text = input.value.trim();
    if (!text) return;
    if (!current) {
      showError("Create or pick a conversation first.");
      return;
    }
    run(function () { return sendMessage(text); });
  });

  input.addEventListener("keydown", function (event) {
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      composer.requestSubmit();
    }
  });

  // ---- quit handshake ----
  // Before the app quits it asks every page how many agent sessions are
  // working in it; when some are, one page asks the user. This page is one
  // host: its id stays the same across reloads of the page, each load is a
  // new incarnation.

  var turnsInFlight = {};  // Conversation id -> messages sent whose reply has not been shown yet.

  function trackTurn(id, turn) {
    turnsInFlight[id] = (turnsInFlight[id] || 0) + 1;
    function settled() {
      turnsInFlight[id] -= 1;
      if (turnsInFlight[id] <= 0) delete turnsInFlight[id];
    }
    return turn.then(function (value) { settled(); return value; }, function (err) { settled(); throw err; });
  }

  function startQuitHandshake() {
    if (!runtime || !runtime.EventsOn) return;
    var hostId = null;
    try { hostId = sessionStorage.getItem("zolt.quit.hostId"); } catch (e) { hostId = null; }
    if (!hostId) {
      hostId = randomId();
      try { sessionStorage.setItem("zolt.quit.hostId", hostId); } catch (e) { /* one id per load then */ }
    }
    var incarnation = randomId();
    var leaving = false;
    var answered = 0;  // The latest quit attempt the user answered here.
    var held = false;  // The composer is held while the user is asked.

    function me(record) {
      record.hostId = hostId;
      record.incarnation = incarnation;
      return record;
    }

    runtime.EventsOn("zolt:quit:session-probe", function (probe) {
      if (leaving || !probe) return;
      emit("zolt:quit:session-snapshot", me({
        probeAttempt: probe.probeAttempt,
        generation: probe.generation,
        workingCount: Object.keys(turnsInFlight).length
      }));
    });

    runtime.EventsOn("zolt:quit:session-confirm", function (request) {
      if (leaving || !request || request.hostId !== hostId || request.incarnation !== incarnation) return;
      if (request.generation <= answered) return;
      var receipt = me({ generation: request.generation, attempt: request.attempt });
      emit("zolt:quit:session-confirmation-received", receipt);
      held = true;
      setComposer(false);
      // The dialog holds the page: let the receipt go out first.
      setTimeout(function () {
        if (request.generation <= answered) return;
        var count = request.workingCount;
        var quit = window.confirm(count === 1
            ? "An agent session is still working. Quit Zolt anyway?"
            : count + " agent sessions are still working. Quit Zolt anyway?");
        answered = request.generation;
        emit(quit ? "zolt:quit:session-confirmed" : "zolt:quit:session-cancel", receipt);
      }, 0);
    });

    runtime.EventsOn("zolt:quit:aborted", function () {
      if (!held) return;
      held = false;
      setComposer(Boolean(current));
    });

    function leave() {
      if (leaving) return;
      leaving = true;
      emit("zolt:quit:session-host-not-ready", me({}));
    }
    window.addEventListener("pagehide", leave);
    // The window's close guard cancels the unload of every close it takes
    // over and asks the app instead: only an unload that goes ahead ends
    // this host.
    window.addEventListener("beforeunload", function (event) {
      if (!event.defaultPrevented) leave();
    });

    emit("zolt:quit:session-host-ready", me({}));
  }

  // ---- start ----

  function onStatus(status) {
    showStatus(status);
    endpoint = null;
    if (status && (status.kind === "running" || status.kind === "running_adopted")) {
      run(loadConversations);
    }
  }

  if (runtime && runtime.EventsOn) {
    runtime.EventsOn("sidecar:status-changed", onStatus);
    runtime.EventsOn("sidecar:endpoint-changed", function () { endpoint = null; });
  }

  // The window has no frame: these are its controls. Quitting passes the
  // app's quit handshake, which may ask first.
  if (runtime) {
    minimiseButton.addEventListener("click", function () { runtime.WindowMinimise(); });
    quitButton.addEventListener("click", function () { runtime.Quit(); });
  }

  startQuitHandshake();
  emit("zolt:launch-surface-ready");
  requestAnimationFrame(function () {
    requestAnimationFrame(function () { emit("zolt:launch-surface-painted"); });
  });
  beat();
  setInterval(beat, HEARTBEAT_MS);

  // ---- renderer recovery ----

  // A load the app made to recover a lost renderer carries its generation;
  // telling the app this page is alive ends that recovery.
  (function () {
    var marked = new URLSearchParams(location.search).get("zoltRecoveryGeneration");
    if (!marked || !/^[0-9]+$/.test(marked)) return;
    var sent = false;
    function ready() {
      if (sent) return;
      sent = true;
      if (window.chrome && chrome.webview) chrome.webview.postMessage("zolt:renderer-ready:" + marked);
    }
    requestAnimationFrame(function () { requestAnimationFrame(ready); });
    setTimeout(ready, 1000);
  })();

  if (!bound) {
    showStatus({ kind: "unavailable" });
    showError("The app did not give this page its engine calls.");
    return;
  }
  bound.SidecarStatus().then(function (status) {
    // A status event may have come first; it is the newer one.
    if (statusView.dataset.kind) return;
    onStatus(status);
  }).catch(function (err) {
    showError("Could not read the engine's status: " + (err && err.message ? err.message : String(err)));
  });
})();
