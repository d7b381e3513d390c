// The page's agent reaches its LLM only through the loopback proxy: from the HTTP shell's own page,
// with the port and token read through the bound methods, a streamed answer arrives whole (the
// preflight lets Authorization through) and the provider sees the key from the local AI server's
// settings, which the page never holds; the old fixed key is refused before the provider is called.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { callBound, JOURNEY_LIMIT, launchBrowser, standinControl, startApp, startChatStandin, waitFor, watchConsole } from './support.mjs';

const KEY = 'sk-e2e-provider-key';

describe('agent LLM proxy from the page', { timeout: JOURNEY_LIMIT }, () => {
  let chat;
  let app;
  let browser;
  let record;

  before(async () => {
    const dir = mkdtempSync(join(tmpdir(), 'tarvio-agent-e2e-'));
    record = join(dir, 'chat.jsonl');
    chat = await startChatStandin(record, KEY);
    const settings = join(dir, 'llm.json');
    writeFileSync(
      settings,
      JSON.stringify({
        translation_llm: [
          { provider: 'openai', api_key: KEY, api_base: `http://127.0.0.1:${chat.port}/v1`, model_name: 'm' },
        ],
      }),
    );
    app = await startApp({}, { standins: true, aiArgs: ['--config', settings] });
    browser = await launchBrowser();
    await waitFor('the agent proxy', async () => (await callBound(app, 'GetAgentProxyPort')) > 0, 60_000);
    // The launch call answers once the server is ready, which on a busy machine can outlast one
    // request's limit: start it, then wait for readiness.
    callBound(app, 'LaunchAIServer').catch(() => {});
    await waitFor(
      'the local AI server',
      async () => (await callBound(app, 'CheckAIServiceReady').catch(() => false)) === true,
      120_000,
    );
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    chat?.child.kill();
  });

  test('a streamed answer reaches the page with the key added by the proxy', async () => {
    await standinControl(chat.port, '/_standin/chat', {
      // Pieces of a few kilobytes: the browser may hold back a first kilobyte to look at it.
      scripts: [{ text: ['第一段', '第二段', '第三段', '第四段'].map((t) => t + '。'.repeat(1500)) }],
      chunk_delay: 0.3,
    });
    const page = await browser.context.newPage();
    // The refused call shows in the console as a failed resource (401); nothing else may.
    const consoleWatch = watchConsole(page, (m) => /401/.test(m.text()));
    try {
      await page.goto(app.url);
      const port = await callBound(app, 'GetAgentProxyPort');
      const token = await callBound(app, 'GetAgentProxyToken');
      const result = await page.evaluate(
        async ({ port, token }) => {
          const res = await fetch(`http://localhost:${port}/agent/llm/chat/completions`, {
            method: 'POST',
            headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
            body: JSON.stringify({ model: 'm', messages: [{ role: 'user', content: 'hi' }], stream: true }),
          });
          const reader = res.body.getReader();
          const decoder = new TextDecoder();
          let text = '';
          let reads = 0;
          for (;;) {
            const { done, value } = await reader.read();
            if (done) break;
            reads += 1;
            text += decoder.decode(value, { stream: true });
          }
          const refused = await fetch(`http://localhost:${port}/agent/llm/chat/completions`, {
            method: 'POST',
            headers: { Authorization: 'Bearer agent-proxy', 'Content-Type': 'application/json' },
            body: '{}',
          });
          return { status: res.status, text, reads, refusedStatus: refused.status };
        },
        { port, token },
      );
      assert.equal(result.status, 200);
      assert.match(result.text, /第一段[\s\S]*第四段[\s\S]*data: \[DONE\]/);
      assert.equal(result.refusedStatus, 401);
      assert.ok(!result.text.includes(KEY));
      const calls = readFileSync(record, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
      const sent = calls.filter((c) => c.allHeaders);
      assert.equal(sent.length, 1, 'the refused call never reached the provider');
      assert.equal(sent[0].allHeaders.Authorization, `Bearer ${KEY}`);
      consoleWatch.assertClean();
    } finally {
      await page.close();
    }
  });
});
