(function () {
  "use strict";
  var w = window;
  var invoke = function (message) { w.PavixInvoke(message); };

  var flags = {
    disableScrollbarDrag: false,
    disableDefaultContextMenu: false,
    enableResize: false,
    defaultCursor: null,
    borderThickness: 6,
    shouldDrag: false,
    deferDragToMouseMove: true,
    cssDragProperty: "--pavix-draggable",
    cssDragValue: "drag",
    cssDropProperty: "--pavix-drop-target",
    cssDropValue: "drop",
    enablePavixDragAndDrop: false,
    resizeEdge: undefined
  };

  // ---- calls ----
  var callbacks = {};

  function randomNumber() {
    if (w.crypto && w.crypto.getRandomValues) {
      return w.crypto.getRandomValues(new Uint32Array(1))[0];
    }
    return Math.random() * 9007199254740991;
  }

  function newCallbackID(prefix) {
    var id;
    do { id = prefix + "-" + randomNumber(); } while (callbacks[id]);
    return id;
  }

  function send(kind, key, value, args, timeout, timeoutText) {
    if (timeout == null) timeout = 0;
    return new Promise(function (resolve, reject) {
      var callbackID = newCallbackID(value);
      var timeoutHandle;
      if (timeout > 0) {
        timeoutHandle = setTimeout(function () {
          reject(Error(timeoutText + callbackID));
        }, timeout);
      }
      callbacks[callbackID] = { timeoutHandle: timeoutHandle, reject: reject, resolve: resolve };
      try {
        var payload = { args: args, callbackID: callbackID };
        payload[key] = value;
        invoke(kind + JSON.stringify(payload));
      } catch (e) {
        console.error(e);
      }
    });
  }

  function Call(name, args, timeout) {
    return send("C", "name", name, args, timeout, "Call to " + name + " timed out. Request ID: ");
  }

  w.ObfuscatedCall = function (id, args, timeout) {
    return send("c", "id", id, args, timeout, "Call to method " + id + " timed out. Request ID: ");
  };

  function Callback(incoming) {
    var message;
    try {
      message = JSON.parse(incoming);
    } catch (e) {
      var error = "Invalid JSON passed to callback: " + e.message + ". Message: " + incoming;
      runtime.LogDebug(error);
      throw new Error(error);
    }
    var callbackID = message.callbackid;
    var pending = callbacks[callbackID];
    if (!pending) {
      var missing = "Callback '" + callbackID + "' not registered!!!";
      console.error(missing);
      throw new Error(missing);
    }
    clearTimeout(pending.timeoutHandle);
    delete callbacks[callbackID];
    if (message.error) {
      pending.reject(message.error);
    } else {
      pending.resolve(message.result);
    }
  }

  var proxies = {};

  function SetBindings(bindingsMap) {
    try {
      bindingsMap = JSON.parse(bindingsMap);
    } catch (e) {
      console.error(e);
    }
    Object.keys(bindingsMap || {}).forEach(function (packageName) {
      var pkg = proxies[packageName] = proxies[packageName] || {};
      Object.keys(bindingsMap[packageName]).forEach(function (typeName) {
        var type = pkg[typeName] = pkg[typeName] || {};
        Object.keys(bindingsMap[packageName][typeName]).forEach(function (methodName) {
          type[methodName] = (function () {
            var timeout = 0;
            function proxy() {
              var args = [].slice.call(arguments);
              return Call([packageName, typeName, methodName].join("."), args, timeout);
            }
            proxy.setTimeout = function (newTimeout) { timeout = newTimeout; };
            proxy.getTimeout = function () { return timeout; };
            return proxy;
          })();
        });
      });
    });
  }

  // ---- events ----
  var eventListeners = {};

  function Listener(eventName, callback, maxCallbacks) {
    this.eventName = eventName;
    this.maxCallbacks = maxCallbacks || -1;
    this.Callback = function (data) {
      callback.apply(null, data);
      if (this.maxCallbacks === -1) return false;
      this.maxCallbacks -= 1;
      return this.maxCallbacks === 0;
    };
  }

  function EventsOnMultiple(eventName, callback, maxCallbacks) {
    eventListeners[eventName] = eventListeners[eventName] || [];
    var listener = new Listener(eventName, callback, maxCallbacks);
    eventListeners[eventName].push(listener);
    return function () { listenerOff(listener); };
  }

  function EventsOn(eventName, callback) { return EventsOnMultiple(eventName, callback, -1); }

  function EventsOnce(eventName, callback) { return EventsOnMultiple(eventName, callback, 1); }

  function notifyListeners(eventData) {
    var eventName = eventData.name;
    var current = eventListeners[eventName];
    if (!current || current.length === 0) return;
    var newEventListenerList = current.slice();
    for (var count = current.length - 1; count >= 0; count -= 1) {
      var listener = current[count];
      var data = eventData.data;
      if (listener.Callback(data)) newEventListenerList.splice(count, 1);
    }
    if (newEventListenerList.length === 0) {
      removeListener(eventName);
    } else {
      eventListeners[eventName] = newEventListenerList;
    }
  }

  function EventsNotify(notifyMessage) {
    var message;
    try {
      message = JSON.parse(notifyMessage);
    } catch (e) {
      throw new Error("Invalid JSON passed to Notify: " + notifyMessage);
    }
    notifyListeners(message);
  }

  function EventsEmit(eventName) {
    var payload = { name: eventName, data: [].slice.apply(arguments).slice(1) };
    notifyListeners(payload);
    invoke("EE" + JSON.stringify(payload));
  }

  function removeListener(eventName) {
    delete eventListeners[eventName];
    invoke("EX" + eventName);
  }

  function EventsOff(eventName) {
    var names = [eventName].concat([].slice.call(arguments, 1));
    names.forEach(removeListener);
  }

  function EventsOffAll() {
    Object.keys(eventListeners).forEach(removeListener);
  }

  function listenerOff(listener) {
    var eventName = listener.eventName;
    if (!eventListeners[eventName]) return;
    eventListeners[eventName] = eventListeners[eventName].filter(function (l) { return l !== listener; });
    if (eventListeners[eventName].length === 0) removeListener(eventName);
  }

  // ---- dropped files ----
  var dropRegistered = false;
  var dropCallback = null;
  var useDropTarget = true;
  var pendingRemoval = null;
  var dropClass = "pavix-drop-target-active";

  function isDropTarget(element) {
    if (!element || element.nodeType !== 1) return false;
    var style = w.getComputedStyle(element);
    return style.getPropertyValue(flags.cssDropProperty).trim() === flags.cssDropValue;
  }

  function carriesFiles(event) {
    var types = event.dataTransfer && event.dataTransfer.types;
    return !!types && Array.prototype.indexOf.call(types, "Files") !== -1;
  }

  function clearMarking() {
    pendingRemoval = null;
    Array.prototype.forEach.call(document.querySelectorAll("." + dropClass), function (el) {
      el.classList.remove(dropClass);
    });
  }

  function runPendingRemoval() {
    if (pendingRemoval) {
      clearTimeout(pendingRemoval);
      clearMarking();
    }
  }

  function onDragOver(event) {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
    if (!flags.enablePavixDragAndDrop || !useDropTarget) return;
    runPendingRemoval();
    if (isDropTarget(event.target)) {
      for (var el = event.target; el; el = el.parentElement) {
        if (isDropTarget(el)) el.classList.add(dropClass);
      }
    }
  }

  function onDragLeave(event) {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    if (!flags.enablePavixDragAndDrop || !useDropTarget || !isDropTarget(event.target)) return;
    runPendingRemoval();
    pendingRemoval = setTimeout(clearMarking, 50);
  }

  function onDrop(event) {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    if (!flags.enablePavixDragAndDrop) return;
    if (CanResolveFilePaths()) {
      var files = [];
      var items = event.dataTransfer.items || [];
      for (var i = 0; i < items.length; i++) {
        if (items[i].kind === "file") files.push(items[i].getAsFile());
      }
      ResolveFilePaths(event.x, event.y, files);
    }
    runPendingRemoval();
    clearMarking();
  }

  function CanResolveFilePaths() {
    return !!(w.chrome && w.chrome.webview && w.chrome.webview.postMessageWithAdditionalObjects);
  }

  function ResolveFilePaths(x, y, files) {
    if (CanResolveFilePaths()) {
      w.chrome.webview.postMessageWithAdditionalObjects("file:drop:" + x + ":" + y, files);
    }
  }

  function OnFileDrop(callback, useDropTargetArg) {
    if (typeof callback !== "function") {
      console.error("DragAndDropCallback is not a function");
      return;
    }
    if (dropRegistered) return;
    dropRegistered = true;
    dropCallback = callback;
    useDropTarget = typeof useDropTargetArg === "boolean" ? useDropTargetArg : true;
    w.addEventListener("dragover", onDragOver);
    w.addEventListener("dragleave", onDragLeave);
    w.addEventListener("drop", onDrop);
    EventsOn("pavix:file-drop", function (x, y, paths) {
      if (useDropTarget && !isDropTarget(document.elementFromPoint(x, y))) return;
      dropCallback(x, y, paths);
    });
  }

  function OnFileDropOff() {
    w.removeEventListener("dragover", onDragOver);
    w.removeEventListener("dragleave", onDragLeave);
    w.removeEventListener("drop", onDrop);
    EventsOff("pavix:file-drop");
    dropRegistered = false;
    dropCallback = null;
  }

  // ---- window dragging and resizing ----
  function onScrollbar(event) {
    var target = event.target;
    return event.offsetX > target.clientWidth || event.offsetY > target.clientHeight;
  }

  w.addEventListener("mousedown", function (event) {
    if (flags.resizeEdge) {
      invoke("resize:" + flags.resizeEdge);
      event.preventDefault();
      return;
    }
    var style = w.getComputedStyle(event.target);
    var dragValue = style.getPropertyValue(flags.cssDragProperty).trim();
    if (dragValue === flags.cssDragValue && event.buttons === 1 && event.detail === 1) {
      if (flags.disableScrollbarDrag && onScrollbar(event)) return;
      if (flags.deferDragToMouseMove) {
        flags.shouldDrag = true;
      } else {
        event.preventDefault();
        invoke("drag");
      }
      return;
    }
    flags.shouldDrag = false;
  });

  w.addEventListener("mouseup", function () { flags.shouldDrag = false; });

  function setResize(cursor) {
    document.documentElement.style.cursor = cursor || flags.defaultCursor;
    flags.resizeEdge = cursor;
  }

  w.addEventListener("mousemove", function (event) {
    if (flags.shouldDrag) {
      flags.shouldDrag = false;
      if (event.buttons > 0) invoke("drag");
      return;
    }
    if (!flags.enableResize) return;
    if (flags.defaultCursor == null) flags.defaultCursor = document.documentElement.style.cursor;
    var right = w.outerWidth - event.clientX < flags.borderThickness;
    var left = event.clientX < flags.borderThickness;
    var top = event.clientY < flags.borderThickness;
    var bottom = w.outerHeight - event.clientY < flags.borderThickness;
    if (!left && !right && !top && !bottom && flags.resizeEdge !== undefined) setResize();
    else if (right && bottom) setResize("se-resize");
    else if (left && bottom) setResize("sw-resize");
    else if (left && top) setResize("nw-resize");
    else if (top && right) setResize("ne-resize");
    else if (left) setResize("w-resize");
    else if (top) setResize("n-resize");
    else if (bottom) setResize("s-resize");
    else if (right) setResize("e-resize");
  });

  // ---- context menu ----
  w.addEventListener("contextmenu", function (event) {
    if (flags.disableDefaultContextMenu) {
      event.preventDefault();
      return;
    }
    var element = event.target;
    var value = w.getComputedStyle(element).getPropertyValue("--default-contextmenu").trim();
    if (value === "show") return;
    if (value === "hide") {
      event.preventDefault();
      return;
    }
    if (element.isContentEditable) return;
    var selection = w.getSelection();
    if (selection && selection.toString().length > 0) {
      for (var r = 0; r < selection.rangeCount; r++) {
        var rects = selection.getRangeAt(r).getClientRects();
        for (var k = 0; k < rects.length; k++) {
          if (document.elementFromPoint(rects[k].left, rects[k].top) === element) return;
        }
      }
    }
    if (element.tagName === "INPUT" || element.tagName === "TEXTAREA") {
      var hasSelection = selection && selection.toString().length > 0;
      if (hasSelection || (!element.readOnly && !element.disabled)) return;
    }
    event.preventDefault();
  });

  // ---- the page API ----
  function sendMessage(message) { return function () { invoke(message); }; }

  function log(level) { return function (message) { invoke("L" + level + message); }; }

  var systemCall = function (name) {
    return function () { return Call(":pavix:" + name, [].slice.call(arguments)); };
  };

  var runtime = {
    LogPrint: log("P"), LogTrace: log("T"), LogDebug: log("D"), LogInfo: log("I"),
    LogWarning: log("W"), LogError: log("E"), LogFatal: log("F"),
    SetLogLevel: function (level) { invoke("LS" + level); },
    LogLevel: { TRACE: 1, DEBUG: 2, INFO: 3, WARNING: 4, ERROR: 5 },
    EventsOn: EventsOn, EventsOnce: EventsOnce, EventsOnMultiple: EventsOnMultiple,
    EventsEmit: EventsEmit, EventsOff: EventsOff, EventsOffAll: EventsOffAll,
    // Leaving on purpose: the window's close guard must not take this for a close.
    WindowReload: function () { w.__zoltLeaving = true; w.location.reload(); },
    WindowReloadApp: sendMessage("WR"),
    WindowSetSystemDefaultTheme: sendMessage("WASDT"),
    WindowSetLightTheme: sendMessage("WALT"),
    WindowSetDarkTheme: sendMessage("WADT"),
    WindowCenter: sendMessage("Wc"),
    WindowSetTitle: function (title) { invoke("WT" + title); },
    WindowFullscreen: sendMessage("WF"),
    WindowUnfullscreen: sendMessage("Wf"),
    WindowSetSize: function (width, height) { invoke("Ws:" + width + ":" + height); },
    WindowSetMaxSize: function (width, height) { invoke("WZ:" + width + ":" + height); },
    WindowSetMinSize: function (width, height) { invoke("Wz:" + width + ":" + height); },
    WindowSetPosition: function (x, y) { invoke("Wp:" + x + ":" + y); },
    WindowSetAlwaysOnTop: function (b) { invoke("WATP:" + (b ? "1" : "0")); },
    WindowHide: sendMessage("WH"),
    WindowShow: sendMessage("WS"),
    WindowMaximise: sendMessage("WM"),
    WindowToggleMaximise: sendMessage("Wt"),
    WindowUnmaximise: sendMessage("WU"),
    WindowMinimise: sendMessage("Wm"),
    WindowUnminimise: sendMessage("Wu"),
    WindowSetBackgroundColour: function (R, G, B, A) {
      invoke("Wr:" + JSON.stringify({ r: R || 0, g: G || 0, b: B || 0, a: A || 255 }));
    },
    WindowIsFullscreen: systemCall("WindowIsFullscreen"),
    WindowGetSize: systemCall("WindowGetSize"),
    WindowGetPosition: systemCall("WindowGetPos"),
    WindowIsMaximised: systemCall("WindowIsMaximised"),
    WindowIsMinimised: systemCall("WindowIsMinimised"),
    WindowIsNormal: systemCall("WindowIsNormal"),
    ScreenGetAll: systemCall("ScreenGetAll"),
    BrowserOpenURL: function (url) { invoke("BO:" + url); },
    ClipboardGetText: systemCall("ClipboardGetText"),
    ClipboardSetText: function (text) { return Call(":pavix:ClipboardSetText", [text]); },
    Environment: systemCall("Environment"),
    Show: sendMessage("S"),
    Hide: sendMessage("H"),
    Quit: sendMessage("Q"),
    CanResolveFilePaths: CanResolveFilePaths,
    ResolveFilePaths: ResolveFilePaths,
    OnFileDrop: OnFileDrop,
    OnFileDropOff: OnFileDropOff
  };
  ["InitializeNotifications", "CleanupNotifications", "IsNotificationAvailable", "RequestNotificationAuthorization",
    "CheckNotificationAuthorization", "RemoveAllPendingNotifications", "RemoveAllDeliveredNotifications"
  ].forEach(function (name) {
    runtime[name] = function () { return Call(":pavix:" + name, []); };
  });
  ["SendNotification", "SendNotificationWithActions", "RegisterNotificationCategory", "RemoveNotificationCategory",
    "RemovePendingNotification", "RemoveDeliveredNotification", "RemoveNotification"
  ].forEach(function (name) {
    runtime[name] = function (argument) { return Call(":pavix:" + name, [argument]); };
  });

  w.runtime = runtime;
  w.zolt = proxies;
  w.pavix = {
    Callback: Callback,
    EventsNotify: EventsNotify,
    SetBindings: SetBindings,
    eventListeners: eventListeners,
    callbacks: callbacks,
    flags: flags,
    setCSSDragProperties: function (property, value) {
      flags.cssDragProperty = property;
      flags.cssDragValue = value;
    },
    setCSSDropProperties: function (property, value) {
      flags.cssDropProperty = property;
      flags.cssDropValue = value;
    }
  };

  if (w.pavixbindings) {
    w.pavix.SetBindings(w.pavixbindings);
    delete w.pavix.SetBindings;
  }
  delete w.pavixbindings;

  invoke("runtime:ready");
})();
