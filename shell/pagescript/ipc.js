(function () {
  var w = window;
  var viaChrome = w.chrome && w.chrome.webview && w.chrome.webview.postMessage;
  var viaKit = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.external &&
    w.webkit.messageHandlers.external.postMessage;
  if (!viaChrome && !viaKit) {
    console.error("Unsupported Platform");
    return;
  }
  w.PavixInvoke = viaKit
    ? function (message) { w.webkit.messageHandlers.external.postMessage(message); }
    : function (message) { w.chrome.webview.postMessage(message); };
})();
