(function () {
  'use strict';
  if (window.top !== window) return;
  var trusted = __ORIGINS__;
  if (trusted.indexOf(window.location.origin) < 0) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zorurud;
  if (!handler) return;
  var token = __TOKEN__;
  var post = handler.postMessage.bind(handler);
  var slice = Array.prototype.slice;
  function send(msg) { msg.token = token; return post(msg); }
  var listeners = Object.create(null);
  function call(name) { return send({kind: 'call', name: String(name), args: slice.call(arguments, 1)}); }
  var app = {};
  __METHODS__.forEach(function (n) {
    app[n] = function () { return send({kind: 'call', name: n, args: slice.call(arguments)}); };
  });
  var events = {
    on: function (name, cb) {
      (listeners[name] = listeners[name] || []).push(cb);
      return function () { events.off(name, cb); };
    },
    off: function (name, cb) {
      var l = listeners[name];
      if (!l) return;
      if (cb === undefined) { delete listeners[name]; return; }
      var i = l.indexOf(cb);
      if (i >= 0) l.splice(i, 1);
    },
    emit: function (name) { return send({kind: 'event', name: String(name), args: slice.call(arguments, 1)}); }
  };
  function op(name) { return function () { return send({kind: 'window', op: name}); }; }
  var win = {minimise: op('minimise'), toggleMaximise: op('toggleMaximise'), isMaximised: op('isMaximised'),
             reload: op('reload'), quit: op('quit')};
  function dispatch(name, data) {
    var l = listeners[name];
    if (!l) return;
    l.slice().forEach(function (cb) { try { cb(data); } catch (e) { console.error(e); } });
  }
  window.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || e.detail > 1 || !(e.target instanceof Element)) return;
    var d = e.target.closest('[data-zorurud-drag]');
    if (!d || d.getAttribute('data-zorurud-drag') === 'false') return;
    e.preventDefault();
    send({kind: 'window', op: 'drag'});
  }, true);
  Object.defineProperty(window, 'zorurud', {
    value: Object.freeze({call: call, App: Object.freeze(app), events: Object.freeze(events),
                          window: Object.freeze(win), _dispatch: dispatch}),
    writable: false, configurable: false
  });
})();