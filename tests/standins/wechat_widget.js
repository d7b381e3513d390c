// Stand-in of WeChat's QR-login widget script, served by browser tests in place of the script at
// WeChat's published address. `new WxLogin(options)` draws, inside the element `options.id`, a
// frame with a stand-in QR code and a "确认登录" button in place of the phone's confirmation. The
// button does what WeChat does once the user confirms: it loads `redirect_uri` (given encoded)
// with a code and the state inside the widget's own frame, where the backend's callback page posts
// its message to the application's window. The options it was given are kept on
// window.__wxLoginOptions for the test to check.
(function () {
  var made = 0;

  function escapeHtml(text) {
    return String(text).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }

  // A fixed pattern that looks like a QR code: three finder squares and a scatter of cells.
  function qrSvg() {
    var cells = '';
    function cell(x, y) {
      cells += '<rect x="' + x + '" y="' + y + '" width="1" height="1"/>';
    }
    var corners = [[0, 0], [14, 0], [0, 14]];
    for (var y = 0; y < 21; y++) {
      for (var x = 0; x < 21; x++) {
        var inCorner = false;
        for (var i = 0; i < corners.length; i++) {
          var dx = x - corners[i][0];
          var dy = y - corners[i][1];
          if (dx >= -1 && dx <= 7 && dy >= -1 && dy <= 7) {
            inCorner = true;
            var ring = dx === 0 || dx === 6 || dy === 0 || dy === 6;
            var core = dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4;
            if (dx >= 0 && dx <= 6 && dy >= 0 && dy <= 6 && (ring || core)) cell(x, y);
          }
        }
        if (!inCorner && (x * 7 + y * 13 + x * y) % 3 === 0) cell(x, y);
      }
    }
    return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21" shape-rendering="crispEdges">' + cells + '</svg>';
  }

  window.WxLogin = function (options) {
    window.__wxLoginOptions = options;
    var container = document.getElementById(options.id);
    if (!container) return;
    made += 1;
    var code = 'standin-code-' + made + '-' + Date.now().toString(36);
    var target = decodeURIComponent(options.redirect_uri);
    target += (target.indexOf('?') >= 0 ? '&' : '?') + 'code=' + encodeURIComponent(code) + '&state=' + encodeURIComponent(options.state);
    var dark = options.style === 'black';
    var doc =
      '<!doctype html><html><head><meta charset="utf-8">' +
      (options.href ? '<link rel="stylesheet" href="' + escapeHtml(options.href) + '">' : '') +
      '<style>body{margin:0;font:13px sans-serif;background:' + (dark ? '#0f1828' : '#fff') + ';color:' + (dark ? '#ddd' : '#333') + '}' +
      '.impowerBox{text-align:center;padding-top:14px}.impowerBox .title{font-size:18px}' +
      '.impowerBox .qrcode svg{width:100%;height:100%;display:block}' +
      '#confirm{margin-top:12px;padding:6px 18px;border:0;border-radius:6px;background:#07c160;color:#fff;font-size:13px;cursor:pointer}</style>' +
      '</head><body><div class="impowerBox">' +
      '<div class="title">微信登录</div>' +
      '<div class="qrcode" data-testid="standin-qr">' + qrSvg() + '</div>' +
      '<div class="status"><p>使用微信扫一扫登录</p></div>' +
      '<button id="confirm" type="button">确认登录</button>' +
      '</div><script>document.getElementById("confirm").onclick=function(){location.href=' +
      JSON.stringify(target).replace(/</g, '\\u003c') +
      ';};<\/script></body></html>';
    var frame = document.createElement('iframe');
    frame.setAttribute('frameborder', '0');
    frame.setAttribute('scrolling', 'no');
    frame.setAttribute('title', '微信登录');
    frame.width = '300px';
    frame.height = '340px';
    frame.srcdoc = doc;
    container.innerHTML = '';
    container.appendChild(frame);
  };
})();
