// The agent page as a new user tries it, against the application (HTTP shell), the local AI stand-in
// and the chat stand-in behind the agent proxy: from the hub card a generated video is attached with
// its task settings and sent; the scripted model checks the server and the languages and runs the
// one-video workflow, whose confirmation shows the details; the stages run to the export, the file
// is there with the source's duration and the last answer streams into one message. A scripted
// deletion names the project and starts on the refusing button, so Enter keeps the project; the
// refusal reaches the model and stops the task as a pause does (never "任务完成", also in the task
// history), the refused call kept in the record with why: a model that asks again gets no second
// question.
// A model that never stops calling tools is stopped at the step limit, with one request after it
// and none once the prompt has ended. A video path typed into the request is answered before any
// question with how to attach it; attached with "+", the same request runs, and a reload while it
// runs leaves nothing spinning once "继续当前阶段" has finished it. A second video paused in
// translation comes back paused after a reload and finishes from "继续当前阶段" without asking the
// model. An answer cut by a pause or a reload is marked as cut; a reload before the model's first
// words stops the prompt as a pause does too. Skills created, disabled, enabled
// and deleted in the skills dialog change the next system prompt. Neither local storage nor the
// logs hold the key or the proxy token.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  answerDialog,
  callBound,
  JOURNEY_LIMIT,
  launchBrowser,
  readRecord,
  scaled,
  standinControl,
  startApp,
  startChatStandin,
  testVideo,
  themeShots,
  waitFor,
  watchConsole,
} from './support.mjs';

const KEY = 'sk-e2e-agent-provider-key';
const SECONDS = 10;
const FRAME = 1 / 25;
const READY_PLACEHOLDER = '描述任务，或对当前阶段提出修改…';
const FINAL_PIECES = ['两个阶段都已完成，', '成品已经导出，', '可以在下方的文件列表中打开所在文件夹。'];

function videoDuration(path) {
  const out = execFileSync('ffprobe', [
    '-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=duration', '-of', 'csv=p=0', path,
  ]);
  return Number(String(out).trim());
}

// Every file under a folder, as text.
function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...filesUnder(p));
    else out.push(p);
  }
  return out;
}

// A tool call whose arguments arrive in pieces.
const call = (id, name, args) => {
  const text = JSON.stringify(args);
  const third = Math.ceil(text.length / 3);
  return { id, name, arguments: [text.slice(0, third), text.slice(third, 2 * third), text.slice(2 * third)] };
};

describe('agent page: one video end to end, refusal, pause and resume, skills', { timeout: JOURNEY_LIMIT }, () => {
  let chat;
  let app;
  let browser;
  let page;
  let consoleWatch;
  let record;
  let holdDir;
  let dir;
  let projectId;

  // The chat completions the proxy passed on, in order.
  const completions = () =>
    readRecord(record).filter((r) => r.path?.endsWith('/chat/completions') && r.body?.stream === true);

  const script = async (turns, extra = {}) => {
    await standinControl(chat.port, '/_standin/chat', { clear: true });
    await standinControl(chat.port, '/_standin/chat', { scripts: turns, ...extra });
  };

  const openAgentPage = async () => {
    await page.getByTestId('hub-card-agent').click();
    await page.getByTestId('agent-page').waitFor();
    await page.getByPlaceholder(READY_PLACEHOLDER).waitFor({ timeout: scaled(60_000) });
  };

  const choose = async (testId, option) => {
    await page.getByTestId(testId).click();
    await page.getByRole('option', { name: option, exact: true }).click();
  };

  const attachVideo = async (path) => {
    await answerDialog(app, { path, dialog: 'file' });
    await page.getByTestId('agent-add').click();
    await page.getByRole('menuitem', { name: '添加视频文件', exact: true }).click();
    await page.getByTestId('agent-attachment').filter({ hasText: '视频文件' }).waitFor();
    await page.getByTestId('agent-parameter-panel').waitFor();
    await choose('agent-src-lang', '中文');
    await choose('agent-tgt-lang', '英语');
    // The recognition service and the translation model are chosen for the user once the lists load.
    await waitFor('the recognition provider', async () => /本地识别/.test(await page.getByTestId('agent-asr').textContent()));
    // Every list the checks need (the dubbing models of the chosen target last) has arrived.
    await page.locator('[data-testid="agent-parameter-panel"][aria-busy="false"]').waitFor();
  };

  const send = async (text) => {
    const input = page.getByTestId('agent-input');
    await input.fill(text);
    await input.press('Enter');
  };

  const agentStatus = () => page.getByTestId('agent-status').textContent();

  // Each step's tool and status, as the step list shows them.
  const stepStates = () =>
    page.getByTestId('agent-step').evaluateAll((els) => els.map((e) => `${e.dataset.tool}:${e.dataset.status}`));

  // Counts the confirmation questions the page opens from now on (until it is reloaded).
  const countDialogs = () =>
    page.evaluate(() => {
      window.__agentDialogs = 0;
      let open = false;
      new MutationObserver(() => {
        const now = !!document.querySelector('[data-testid="shared-dialog"]');
        if (now && !open) window.__agentDialogs += 1;
        open = now;
      }).observe(document.body, { subtree: true, childList: true });
    });
  const dialogsOpened = () => page.evaluate(() => window.__agentDialogs);

  // Waits while the workflow runs until `ready` answers true. A stage that fails ends the wait at
  // once with what it says, so a failed run is never mistaken for a slow one; a timeout names where
  // each stage stood, what the application logged last and what the local AI server was asked.
  const waitWorkflow = async (what, ready, ms = 600_000) => {
    const stages = page.locator('[data-testid^="agent-stage-"]');
    try {
      await waitFor(
        what,
        async () => {
          const failed = stages.and(page.locator('[data-status="error"]'));
          if ((await failed.count()) > 0) throw new Error(`a stage failed: ${(await failed.allTextContents()).join(' | ')}`);
          return ready();
        },
        ms,
        250,
      );
    } catch (e) {
      const seen = await stages.evaluateAll((els) => els.map((el) => `${el.dataset.status}: ${el.textContent}`));
      const logs = filesUnder(join(app.work, 'logs')).filter((f) => /app_.*\.log$/.test(f));
      const tail = logs.flatMap((f) => readFileSync(f, 'utf8').trim().split('\n').slice(-40));
      const asked = readRecord(join(app.install.appDir, 'ai_requests.jsonl'))
        .filter((r) => r.method !== 'GET')
        .slice(-15)
        .map((r) => `${r.path} ${r.status}`);
      e.message +=
        `\nstages: ${seen.join(' | ')}\nthe local AI server's last answered calls: ${asked.join(', ')}` +
        `\nthe application's last log lines:\n${tail.join('\n')}`;
      throw e;
    }
  };
  const stageStatus = (id) => page.getByTestId(`agent-stage-${id}`).getAttribute('data-status');
  const waitStageDone = (id, what) => waitWorkflow(what, async () => (await stageStatus(id)) === 'done');

  const waitStatus = (label, ms = 120_000) =>
    waitFor(`the agent status ${label}`, async () => (await agentStatus()) === label, ms);

  const confirmDialog = async (answer, expected) => {
    const dialog = page.getByTestId('shared-dialog');
    await dialog.waitFor({ timeout: scaled(120_000) });
    const message = await page.getByTestId('shared-dialog-message').textContent();
    for (const part of expected) assert.ok(message.includes(part), `confirmation lacks ${part}: ${message}`);
    return { dialog, message, answer: () => dialog.getByRole('button', { name: answer }).click() };
  };

  // Both themes, once the colours' transitions have settled.
  const shots = async (name) => {
    await page.mouse.move(0, 0);
    await themeShots(page, name, { settleMs: 600 });
  };

  const systemPrompt = (req) => req.body.messages.find((m) => m.role === 'system')?.content ?? '';

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'tarvio-agent-journey-'));
    record = join(dir, 'chat.jsonl');
    holdDir = join(dir, 'hold');
    mkdirSync(holdDir);
    // Translation goes through until a test takes the gate away.
    writeFileSync(join(holdDir, 'translate.go'), '');
    chat = await startChatStandin(record, KEY);
    const settings = join(dir, 'llm.json');
    writeFileSync(
      settings,
      JSON.stringify({
        translation_llm: [
          { provider: 'openai', api_key: KEY, api_base: `http://127.0.0.1:${chat.port}/v1`, model_name: 'standin-model' },
        ],
      }),
    );
    app = await startApp({}, { standins: true, aiArgs: ['--config', settings, '--hold-dir', holdDir, '--hold', 'translate'] });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1600, height: 1000 });
    consoleWatch = watchConsole(page);
    await waitFor('the agent proxy', async () => (await callBound(app, 'GetAgentProxyPort')) > 0, 60_000);
    callBound(app, 'LaunchAIServer').catch(() => {});
    await waitFor(
      'the local AI server',
      async () => (await callBound(app, 'CheckAIServiceReady').catch(() => false)) === true,
      120_000,
    );
    // Dubbed lines are real tones, quick to make.
    await standinControl(app.install.aiPort, '/_standin/dubbing', { clone: { audio: 'ffmpeg' } });
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    chat?.child.kill();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('a video with confirmed settings runs to an exported file, the answer streaming in place', async () => {
    const video = testVideo(join(app.root, 'clip.mp4'), { seconds: SECONDS, size: '320x240' });
    await script(
      [
        { tool_calls: [call('call_status', 'get_ai_server_status', {})] },
        { tool_calls: [call('call_langs', 'get_supported_languages', { modelType: 'clone' })] },
        {
          text: ['好的，开始处理。'],
          tool_calls: [
            call('call_video', 'process_video_project', {
              videoPath: video,
              srcLang: 'zh',
              tgtLang: 'en',
              sourceLanguageConfirmed: true,
              dubbingModel: 'qk-v01',
              serviceMode: 'local',
            }),
          ],
        },
        { text: FINAL_PIECES },
      ],
      { chunk_delay: 0.4 },
    );
    await page.goto(app.url);
    await openAgentPage();
    await page.getByTestId('agent-examples').waitFor();
    await shots('agent-empty');

    await attachVideo(video);
    await page.getByLabel('说话人数', { exact: true }).fill('2');
    await shots('agent-attached');

    // Every change of the last assistant message's text, recorded in the page as it happens.
    await page.evaluate(() => {
      window.__agentSeen = [];
      const look = () => {
        const all = document.querySelectorAll('[data-testid="agent-message"][data-role="assistant"]');
        const last = all[all.length - 1];
        if (!last) return;
        const entry = { id: last.getAttribute('data-message-id'), text: last.textContent, count: all.length };
        const prev = window.__agentSeen[window.__agentSeen.length - 1];
        if (!prev || prev.id !== entry.id || prev.text !== entry.text) window.__agentSeen.push(entry);
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await send('把这个视频翻译成英文并导出');
    // The message carries the attachment and the confirmed settings.
    const userMessage = page.locator('[data-testid="agent-message"][data-role="user"]').last();
    await userMessage.filter({ hasText: `已附加视频文件路径：${video}` }).waitFor();
    const sent = await userMessage.textContent();
    for (const line of ['- 视频源语种：zh（中文，已确认）', '- 目标语种：en（英语）', '- 说话人数：2', '- 配音模型：Tarvio·Orsen（qk-v01）']) {
      assert.ok(sent.includes(line), `sent message lacks ${line}`);
    }

    const confirmation = await confirmDialog('确定', [
      '准备执行「单视频翻译」。',
      `视频/项目：${video}`,
      '源语种：中文',
      '目标语种：英语',
      '将自动完成识别、翻译、配音和导出。',
      '是否允许？',
    ]);
    assert.equal(await agentStatus(), '等待确认');
    await shots('agent-confirmation');
    await confirmation.answer();

    await page.getByTestId('agent-progress').waitFor();
    await waitWorkflow('the analysis stage', async () => ['running', 'done', 'skipped'].includes(await stageStatus('analysis')));
    // While it works the box takes text but says why it waits (nothing is sent: no Enter here,
    // the run may end any moment).
    await page.getByTestId('agent-busy-hint').waitFor();
    await page.getByTestId('agent-input').fill('导出后再做一个日语版本');
    await shots('agent-running');
    await page.getByTestId('agent-input').fill('');
    await waitStageDone('export', 'the export stage');
    await waitStatus('任务完成');

    // The tools ran in the scripted order.
    const tools = await page.getByTestId('agent-step').evaluateAll((els) => els.map((e) => e.getAttribute('data-tool')));
    assert.deepEqual(tools, ['get_ai_server_status', 'get_supported_languages', 'process_video_project']);

    // The produced file, with the source's duration.
    const filePath = (await page.getByTestId('agent-file-path').first().textContent()).trim();
    assert.ok(existsSync(filePath), `no file at ${filePath}`);
    const seconds = videoDuration(filePath);
    assert.ok(Math.abs(seconds - SECONDS) <= FRAME + 1e-6, `exported video lasts ${seconds} s`);

    // The final answer grew inside one message, never as new messages.
    const finalText = FINAL_PIECES.join('');
    const seen = await page.evaluate(() => window.__agentSeen);
    const ids = new Set(seen.filter((e) => e.text.includes('两个阶段')).map((e) => e.id));
    assert.equal(ids.size, 1, `the answer appeared under ${ids.size} messages`);
    const partial = seen.filter((e) => e.text.includes('两个阶段') && !e.text.includes(finalText));
    assert.ok(partial.length >= 1, `no partial answer was shown: ${JSON.stringify(seen)}`);
    assert.equal(
      await page.locator('[data-testid="agent-message"][data-role="assistant"]').filter({ hasText: finalText }).count(),
      1,
    );
    await page.getByTestId('agent-files').waitFor();
    await shots('agent-done');

    const tasks = await page.evaluate(() => JSON.parse(localStorage.getItem('kestrivo-agent-workflow-v1')).state.tasks);
    projectId = tasks.find((t) => t.workflow?.projectId)?.workflow.projectId;
    assert.ok(projectId, 'the task keeps its project');
    consoleWatch.assertClean();
  });

  test('a deletion names its project, Enter refuses it, the project stays and the refusal stops the task as a pause', async () => {
    // The model answers the refusal by asking again; that turn is its last and asks the user nothing.
    await script([
      { tool_calls: [call('call_delete', 'delete_project', { projectId })] },
      { text: ['好的，', '项目已保留。'], tool_calls: [call('call_delete_again', 'delete_project', { projectId })] },
      { text: ['不该再被问到。'] },
    ]);
    await countDialogs();
    const { name } = await callBound(app, 'GetProject', projectId);
    assert.ok(name, 'the project has a name');
    const before = completions().length;
    await send('删除刚才的项目');
    await confirmDialog('取消', [
      '准备执行「delete_project」。',
      `项目：${name}（${projectId}）`,
      '删除后无法恢复。',
      '是否允许？',
    ]);
    // The question starts on the refusing button: Enter alone deletes nothing.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '取消');
    await shots('agent-delete-confirmation');
    await page.keyboard.press('Enter');
    await page.getByTestId('shared-dialog').waitFor({ state: 'detached' });
    await page.locator('[data-testid="agent-message"][data-role="assistant"]').filter({ hasText: '项目已保留。' }).waitFor();
    // The prompt ends by itself, with no second question in between, as a pause ends it.
    await waitFor(
      'the end of the prompt',
      async () => (await agentStatus()) === '等待任务' || (await page.getByTestId('shared-dialog').count()) > 0,
    );
    assert.equal(await dialogsOpened(), 1, 'one question only');
    assert.equal(await agentStatus(), '等待任务');
    // The refused call stays in the record with why.
    const refused = page.locator('[data-testid="agent-step"][data-tool="delete_project"]');
    assert.equal(await refused.count(), 1);
    assert.equal(await refused.getAttribute('data-status'), 'error');
    assert.match(await refused.textContent(), /用户拒绝了该敏感操作/);
    await shots('agent-refused');
    const project = await callBound(app, 'GetProject', projectId);
    assert.equal(project.id, projectId);
    const later = completions().slice(before);
    assert.equal(later.length, 2);
    const refusal = later[1].body.messages.find((m) => m.role === 'tool' && m.tool_call_id === 'call_delete');
    assert.ok(refusal, 'the second request carries the tool result');
    assert.match(JSON.stringify(refusal.content), /用户拒绝了该敏感操作/);
    // The task history says the same.
    await page.getByTestId('agent-new-task').click();
    const saved = page.getByTestId('agent-history').getByRole('button').first();
    await saved.waitFor();
    assert.match(await saved.textContent(), /等待任务/);
    consoleWatch.assertClean();
  });

  test('a model that never stops calling tools is stopped at the step limit and asked nothing more', async () => {
    await script([{ tool_calls: [call('call_loop_{n}', 'list_projects', {})] }]);
    await page.getByTestId('agent-new-task').click();
    await page.getByTestId('agent-examples').waitFor();
    const before = completions().length;
    await send('列出全部项目');
    // The status leaves "正在执行" only when the loop has ended.
    await waitStatus('需要处理');
    await page.getByText('步数熔断：超过 40 步上限').first().waitFor();
    // 40 calls ran; the 41st was blocked and the model told so once; its next call ended the prompt.
    assert.equal(completions().length - before, 42);
    const told = completions().at(-1).body.messages.at(-1);
    assert.deepEqual([told.role, told.content], ['tool', 'step limit (40) reached']);
    await page.getByTestId('agent-send').waitFor();
    await shots('agent-step-limit');

    // The next prompt is the very next request: nothing was asked after the prompt ended.
    await script([{ text: ['好的，', '不再查询。'] }]);
    await send('停下来');
    await waitStatus('任务完成');
    assert.equal(completions().length - before, 43);
    const messages = completions().at(-1).body.messages;
    assert.equal(messages.at(-1).content, '停下来');
    const answered = new Set(messages.filter((m) => m.role === 'tool').map((m) => m.tool_call_id));
    const unanswered = messages.flatMap((m) => m.tool_calls ?? []).filter((c) => !answered.has(c.id));
    assert.deepEqual(unanswered, [], 'every tool call of the conversation has its answer');
    consoleWatch.assertClean();
  });

  test('a typed path is answered before any question; attached, it runs, and a reload mid-run leaves nothing spinning', async () => {
    const video = testVideo(join(app.root, 'typed.mp4'), { seconds: 3, size: '320x240', frequency: 550 });
    const args = {
      videoPath: video,
      srcLang: 'zh',
      tgtLang: 'en',
      sourceLanguageConfirmed: true,
      dubbingModel: 'qk-v01',
      serviceMode: 'local',
    };
    await script([
      { tool_calls: [call('call_typed', 'process_video_project', args)] },
      { text: ['请先用「+」添加这个视频。'] },
      { text: ['不该再被问到。'] },
    ]);
    await page.getByTestId('agent-new-task').click();
    await page.getByTestId('agent-examples').waitFor();
    await countDialogs();
    const before = completions().length;
    await send(`请把 ${video} 翻译成英文`);
    await waitStatus('需要处理');
    // Nothing was put to the user; the task says what to do instead.
    assert.equal(await dialogsOpened(), 0, 'no question about a file the application cannot read');
    const box = page.getByTestId('agent-error-box');
    await box.filter({ hasText: `视频文件 ${video} 还没有通过「+」添加` }).waitFor();
    assert.ok((await box.textContent()).includes('请点击输入框左侧的「+」，选择「添加视频文件」添加它，再发送任务。'));
    assert.equal(completions().length - before, 2);
    assert.deepEqual(await stepStates(), []);
    await shots('agent-attach-needed');

    // Attached with "+", the request goes through its question to the workflow.
    rmSync(join(holdDir, 'translate.go'));
    await script([{ tool_calls: [call('call_attached', 'process_video_project', args)] }, { text: ['已完成。'] }]);
    await attachVideo(video);
    await send('重试');
    const confirmation = await confirmDialog('确定', ['准备执行「单视频翻译」。', `视频/项目：${video}`]);
    await confirmation.answer();
    await waitWorkflow('the held translation', async () => existsSync(join(holdDir, 'translate.waiting')), 300_000);
    await waitWorkflow('the translation stage', async () => (await stageStatus('translation')) === 'running');
    assert.equal(await stageStatus('media_prep'), 'done');

    // Reloaded while it runs: the task comes back paused, its step no longer spinning.
    await page.reload();
    await openAgentPage();
    await page.getByTestId('agent-paused-box').waitFor();
    assert.deepEqual(await stepStates(), ['process_video_project:error']);
    writeFileSync(join(holdDir, 'translate.go'), '');
    await page.getByTestId('agent-resume').click();
    await waitStageDone('export', 'the resumed export');
    await waitStatus('任务完成');
    // The finished workflow ends its step and the strip above the conversation.
    const finished = async () => {
      await page.getByTestId('agent-progress').waitFor({ state: 'detached' });
      assert.deepEqual(await stepStates(), ['process_video_project:done']);
      const step = page.locator('[data-testid="agent-step"][data-tool="process_video_project"]');
      assert.match(await step.textContent(), /成品已导出：/);
    };
    await finished();
    await shots('agent-resumed-after-reload');
    await page.reload();
    await openAgentPage();
    await page.getByTestId('agent-files').waitFor();
    await finished();
    consoleWatch.assertClean();
  });

  test('paused in translation, reloaded, the paused box finishes the task without the model', async () => {
    const video = testVideo(join(app.root, 'second.mp4'), { seconds: 4, size: '320x240', frequency: 660 });
    rmSync(join(holdDir, 'translate.go'));
    await script([
      {
        tool_calls: [
          call('call_second', 'process_video_project', {
            videoPath: video,
            srcLang: 'zh',
            tgtLang: 'en',
            sourceLanguageConfirmed: true,
            dubbingModel: 'qk-v01',
            serviceMode: 'local',
          }),
        ],
      },
      { text: ['已暂停。'] },
    ]);
    await page.getByTestId('agent-new-task').click();
    await page.getByTestId('agent-examples').waitFor();
    await attachVideo(video);
    await send('');
    // Sending with an empty text and an attachment sends the default request.
    await page
      .locator('[data-testid="agent-message"][data-role="user"]')
      .filter({ hasText: '请处理这个视频文件。' })
      .waitFor();
    const confirmation = await confirmDialog('确定', ['准备执行「单视频翻译」。', `视频/项目：${video}`]);
    await confirmation.answer();
    await waitWorkflow('the held translation', async () => existsSync(join(holdDir, 'translate.waiting')), 300_000);
    await waitWorkflow('the translation stage', async () => (await stageStatus('translation')) === 'running');
    await page.getByTestId('agent-pause').click();
    await page.getByTestId('agent-paused-box').waitFor();
    await waitStatus('任务已暂停');
    const asked = completions().length;

    await page.reload();
    await openAgentPage();
    await page.getByTestId('agent-paused-box').waitFor();
    assert.equal(await page.getByTestId('agent-stage-translation').getAttribute('data-status'), 'paused');
    await shots('agent-paused');

    writeFileSync(join(holdDir, 'translate.go'), '');
    await page.getByTestId('agent-resume').click();
    await waitStageDone('export', 'the resumed export');
    await waitStatus('任务完成');
    const paths = await page.getByTestId('agent-file-path').allTextContents();
    const second = paths.map((p) => p.trim()).find((p) => p !== '' && existsSync(p));
    assert.ok(second, `no produced file among ${paths}`);
    assert.equal(completions().length, asked, 'the resume asked the model nothing');
    // The step the pause stopped ends with the workflow; nothing is left spinning above.
    assert.deepEqual(await stepStates(), ['process_video_project:done']);
    await page.getByTestId('agent-progress').waitFor({ state: 'detached' });
    await shots('agent-resumed');
    consoleWatch.assertClean();
  });

  test('an answer cut by a pause or by a reload stays as far as it came, marked as cut', async () => {
    const CUT = '（回复不完整，已中断）';
    const lastAnswer = () => page.locator('[data-testid="agent-message"][data-role="assistant"]').last();
    // The answer stops after its first two pieces and stays open until the page goes.
    await script([{ text: ['我先', '看看项目，', '再回答。'] }], { stall_after: 2 });
    await page.getByTestId('agent-new-task').click();
    await page.getByTestId('agent-examples').waitFor();
    await send('看看项目');
    await lastAnswer().filter({ hasText: '我先看看项目，' }).waitFor();
    await page.getByTestId('agent-pause').click();
    await lastAnswer().filter({ hasText: CUT }).waitFor();
    assert.equal(await agentStatus(), '等待任务');

    await script([{ text: ['第二次', '回答到一半，', '没有说完。'] }], { stall_after: 2 });
    await send('再看看');
    await lastAnswer().filter({ hasText: '第二次回答到一半，' }).waitFor();
    await page.reload();
    await openAgentPage();
    await lastAnswer().filter({ hasText: '第二次回答到一半，' }).waitFor();
    assert.ok((await lastAnswer().textContent()).includes(CUT), 'the answer cut by the reload is marked');
    // The reload stopped the prompt as a pause does: the broken stream is no failure of the model.
    assert.equal(await agentStatus(), '等待任务');
    await shots('agent-cut-answer');

    // Reloaded while the model has not begun to answer: stopped as a pause too, not a connection error.
    await script([{ text: ['不会到达。'] }], { hold_headers: true });
    await send('先想一想');
    await waitStatus('正在理解任务');
    await page.reload();
    await openAgentPage();
    await page.locator('[data-testid="agent-message"][data-role="user"]').filter({ hasText: '先想一想' }).waitFor();
    assert.equal(await agentStatus(), '等待任务');
    assert.equal(await page.getByTestId('agent-error-box').count(), 0);
    await standinControl(chat.port, '/_standin/chat', { clear: true });
    consoleWatch.assertClean();
  });

  test('skills created, disabled, enabled and deleted change the next system prompt', async () => {
    await script([{ text: ['好的。'] }]);
    await page.getByTestId('agent-new-task').click();
    const ask = async (text) => {
      const before = completions().length;
      await send(text);
      await waitFor('the answer', async () => completions().length > before);
      await waitStatus('任务完成');
      return systemPrompt(completions()[before]);
    };
    const openSkills = async () => {
      await page.getByTestId('agent-open-skills').click();
      await page.getByTestId('agent-skills-dialog').waitFor();
    };
    const closeSkills = async () => {
      await page.getByTestId('agent-skills-dialog').getByRole('button', { name: '关闭' }).click();
      await page.getByTestId('agent-skills-dialog').waitFor({ state: 'detached' });
    };

    await openSkills();
    await page.getByTestId('agent-skill-list').getByText('尚无技能').waitFor();
    await page.getByRole('button', { name: '新建技能' }).click();
    const id = await page.getByLabel('标识', { exact: true }).inputValue();
    assert.match(id, /^skill-[0-9a-z]+$/);
    await page.getByLabel('名称', { exact: true }).fill('短剧出海');
    await page.getByLabel('适用场景', { exact: true }).fill('翻译短剧并导出多语种版本');
    await page.getByLabel('技能说明', { exact: true }).fill('先确认目标语种，再处理整个文件夹。');
    await page.getByRole('button', { name: '保存技能' }).click();
    await page.getByText('技能已保存').waitFor();
    await page.getByTestId(`agent-skill-${id}`).filter({ hasText: '已启用' }).waitFor();
    await shots('agent-skills');
    await closeSkills();
    const line = `- ${id}: 短剧出海 - 翻译短剧并导出多语种版本`;
    assert.ok((await ask('有哪些技能？')).includes(line), 'the new skill is listed');

    await openSkills();
    await page.getByRole('button', { name: '停用', exact: true }).click();
    await page.getByTestId(`agent-skill-${id}`).filter({ hasText: '已停用' }).waitFor();
    await closeSkills();
    assert.ok(!(await ask('现在呢？')).includes(line), 'a disabled skill is not listed');

    await openSkills();
    await page.getByRole('button', { name: '启用', exact: true }).click();
    await page.getByTestId(`agent-skill-${id}`).filter({ hasText: '已启用' }).waitFor();
    await closeSkills();
    assert.ok((await ask('再看看？')).includes(line), 'an enabled skill is listed again');

    await openSkills();
    await page.getByRole('button', { name: '删除', exact: true }).click();
    const dialog = page.getByTestId('shared-dialog');
    await dialog.getByText('删除后无法恢复此技能，确定继续吗？').waitFor();
    await dialog.getByRole('button', { name: '确定' }).click();
    await page.getByText('技能已删除').waitFor();
    await page.getByTestId('agent-skill-list').getByText('尚无技能').waitFor();
    await closeSkills();
    assert.ok(!(await ask('最后一次？')).includes(line), 'a deleted skill is not listed');
    assert.deepEqual(await callBound(app, 'ListAgentSkills'), []);
    consoleWatch.assertClean();
  });

  test('neither local storage nor the logs hold the key or the proxy token', async () => {
    const token = await callBound(app, 'GetAgentProxyToken');
    assert.ok(token.length >= 16);
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    assert.ok(stored.includes('kestrivo-agent-workflow-v1'));
    for (const secret of [KEY, token]) assert.ok(!stored.includes(secret), 'local storage holds a secret');
    const logs = filesUnder(join(app.work, 'logs'));
    assert.ok(logs.length > 0, 'the application logs');
    for (const file of logs) {
      const text = readFileSync(file, 'utf8');
      for (const secret of [KEY, token]) assert.ok(!text.includes(secret), `${file} holds a secret`);
    }
    consoleWatch.assertClean();
  });
});
