import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  UpdateVideoGenerationScriptLine: vi.fn(),
  UpdateVideoGenerationSceneTtsText: vi.fn(),
  UpdateVideoGenerationSceneVisualPrompt: vi.fn(),
  UpdateVideoGenerationVoiceSettings: vi.fn(),
}));
vi.mock('../../bridge/generationMethods', () => bridge);

import type { GenerationProject, GenerationScene } from '../../bridge/generationMethods';
import { FRESH_SCENE_STATE } from '../../test/generationScene';
import {
  INCOMPLETE_TEXT,
  draftKey,
  findDraftEntry,
  flushGenerationDrafts,
  getDraftEntry,
  resetGenerationDraftsForTest,
  restoreGenerationDrafts,
  scriptDraft,
  ttsDraft,
  visualDraft,
  voiceDraft,
  voiceText,
  type DraftKind,
  type DraftStorage,
} from './generationDrafts';

class MemoryStorage implements DraftStorage {
  map = new Map<string, string>();
  getItem = (k: string) => this.map.get(k) ?? null;
  setItem = (k: string, v: string) => void this.map.set(k, v);
  removeItem = (k: string) => void this.map.delete(k);
  get length() {
    return this.map.size;
  }
  key = (i: number) => [...this.map.keys()][i] ?? null;
}

const scene = (id: string, orderIndex: number, extra: Partial<GenerationScene> = {}): GenerationScene =>
  ({
    id,
    orderIndex,
    narration: `旁白 ${id}`,
    visualPrompt: `画面 ${id}`,
    ttsText: '',
    durationMs: 2000,
    startTime: orderIndex * 2,
    endTime: orderIndex * 2 + 2,
    ...FRESH_SCENE_STATE,
    ...extra,
  }) as GenerationScene;

function project(extra: Partial<GenerationProject> = {}): GenerationProject {
  return {
    id: 'p1',
    serviceMode: 'local',
    title: 't',
    topic: 'x',
    style: '',
    targetDurationSec: 10,
    language: 'zh',
    dubbingModel: 'qk-v01',
    referenceVoicePath: '/voices/a.wav',
    referenceVoiceName: 'A',
    rendererMode: 'web',
    status: 'awaiting_review',
    stage: 'storyboard',
    progress: 30,
    scriptLines: [
      { id: 'l1', orderIndex: 0, text: '第一句', estimatedDurationMs: 2000 },
      { id: 'l2', orderIndex: 1, text: '第二句', estimatedDurationMs: 2000 },
    ],
    scenes: [scene('s1', 0), scene('s2', 1)],
    createdAt: '2026-01-01T00:00:00Z',
    updatedAt: '2026-01-01T00:00:00Z',
    ...extra,
  };
}

const entryOf = (kind: DraftKind | null) => {
  if (!kind) throw new Error('no kind');
  return getDraftEntry(kind.key, kind.serverValue, kind.save, kind.valid);
};

let storage: MemoryStorage;

beforeEach(() => {
  vi.useFakeTimers();
  for (const f of Object.values(bridge)) f.mockReset().mockResolvedValue(null);
  storage = new MemoryStorage();
  resetGenerationDraftsForTest(storage);
});

afterEach(() => {
  vi.useRealTimers();
});

describe('a draft entry', () => {
  it('typing two characters and deleting them before the timer makes no call and shows saved', async () => {
    const entry = entryOf(scriptDraft(project(), 'l1'));
    entry.change('第一句ab');
    expect(storage.getItem(entry.key)).toBe('第一句ab');
    expect(entry.getSnapshot().status).toBe('pending');
    entry.change('第一句');
    await vi.advanceTimersByTimeAsync(500);
    expect(bridge.UpdateVideoGenerationScriptLine).not.toHaveBeenCalled();
    expect(entry.getSnapshot()).toEqual({ value: '第一句', status: 'saved', error: '' });
    expect(storage.getItem(entry.key)).toBeNull();
  });

  it('saves the trimmed text half a second after typing stops', async () => {
    const entry = entryOf(scriptDraft(project(), 'l1'));
    entry.change(' 新的第一句 ');
    await vi.advanceTimersByTimeAsync(499);
    expect(bridge.UpdateVideoGenerationScriptLine).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.UpdateVideoGenerationScriptLine).toHaveBeenCalledExactlyOnceWith('p1', 'l1', '新的第一句');
    expect(entry.getSnapshot().status).toBe('saved');
  });

  it('a blank script line waits forever and blocks the project actions; a blank TTS text is saved', async () => {
    const p = project();
    const line = entryOf(scriptDraft(p, 'l1'));
    line.change('   ');
    await vi.advanceTimersByTimeAsync(5000);
    expect(line.getSnapshot().status).toBe('pending');
    await expect(flushGenerationDrafts('p1', p)).rejects.toThrow(INCOMPLETE_TEXT);
    expect(bridge.UpdateVideoGenerationScriptLine).not.toHaveBeenCalled();

    resetGenerationDraftsForTest(storage);
    const tts = entryOf(ttsDraft(project({ scenes: [scene('s1', 0, { ttsText: 'x 平方' })] }), 's1'));
    tts.change('  ');
    await vi.advanceTimersByTimeAsync(500);
    expect(bridge.UpdateVideoGenerationSceneTtsText).toHaveBeenCalledExactlyOnceWith('p1', 's1', '');
    expect(tts.getSnapshot().status).toBe('saved');
  });

  it('typing while a save runs leads to a second pass with the newer text', async () => {
    let finish!: () => void;
    bridge.UpdateVideoGenerationSceneVisualPrompt.mockImplementationOnce(
      () => new Promise<null>((r) => (finish = () => r(null))),
    );
    const entry = entryOf(visualDraft(project(), 's1'));
    entry.change('俯拍');
    await vi.advanceTimersByTimeAsync(500);
    expect(entry.getSnapshot().status).toBe('saving');
    entry.change('俯拍特写');
    const flushed = entry.flush();
    finish();
    await flushed;
    expect(bridge.UpdateVideoGenerationSceneVisualPrompt.mock.calls).toEqual([
      ['p1', 's1', '俯拍'],
      ['p1', 's1', '俯拍特写'],
    ]);
    expect(entry.getSnapshot()).toEqual({ value: '俯拍特写', status: 'saved', error: '' });
    expect(storage.getItem(entry.key)).toBeNull();
  });

  it('a failed save keeps the edit as an error and a retry saves it', async () => {
    bridge.UpdateVideoGenerationScriptLine.mockRejectedValueOnce('script line not writable');
    const entry = entryOf(scriptDraft(project(), 'l2'));
    entry.change('改过的第二句');
    await vi.advanceTimersByTimeAsync(500);
    expect(entry.getSnapshot()).toEqual({ value: '改过的第二句', status: 'error', error: 'script line not writable' });
    expect(storage.getItem(entry.key)).toBe('改过的第二句');
    await expect(flushGenerationDrafts('p1')).resolves.toBeUndefined();
    expect(bridge.UpdateVideoGenerationScriptLine).toHaveBeenCalledTimes(2);
    expect(entry.getSnapshot().status).toBe('saved');
  });

  it('a new server value replaces a saved entry but not an unsaved edit', () => {
    const p = project();
    const saved = entryOf(scriptDraft(p, 'l1'));
    saved.sync('服务器的新文本');
    expect(saved.getSnapshot().value).toBe('服务器的新文本');
    const edited = entryOf(scriptDraft(p, 'l2'));
    edited.change('我的修改');
    edited.sync('服务器的新文本');
    expect(edited.getSnapshot()).toMatchObject({ value: '我的修改', status: 'pending' });
  });

  it('pausing holds the save back and resuming schedules it', async () => {
    const entry = entryOf(scriptDraft(project(), 'l1'));
    entry.setPaused(true);
    entry.change('输入法组字中');
    await vi.advanceTimersByTimeAsync(2000);
    expect(bridge.UpdateVideoGenerationScriptLine).not.toHaveBeenCalled();
    entry.setPaused(false);
    await vi.advanceTimersByTimeAsync(500);
    expect(bridge.UpdateVideoGenerationScriptLine).toHaveBeenCalledExactlyOnceWith('p1', 'l1', '输入法组字中');
  });
});

describe('voice entries', () => {
  it('saves a scene voice that is exactly the project voice as the scene own voice', async () => {
    const p = project();
    const entry = entryOf(voiceDraft(p, 's1'));
    entry.change(voiceText({ model: 'qk-v01', voicePath: '/voices/a.wav', voiceName: 'A' }));
    await vi.advanceTimersByTimeAsync(500);
    expect(bridge.UpdateVideoGenerationVoiceSettings).toHaveBeenCalledExactlyOnceWith(
      'p1',
      's1',
      'zh',
      'qk-v01',
      '/voices/a.wav',
    );
  });

  it('a voice without model is never sent', async () => {
    const entry = entryOf(voiceDraft(project({ dubbingModel: '', referenceVoicePath: '' }), ''));
    entry.change(voiceText({ model: '', voicePath: '/voices/b.wav', voiceName: 'B' }));
    await vi.advanceTimersByTimeAsync(1000);
    await expect(entry.flush()).rejects.toThrow(INCOMPLETE_TEXT);
    expect(bridge.UpdateVideoGenerationVoiceSettings).not.toHaveBeenCalled();
  });
});

describe('project-wide flush and replay', () => {
  it('drops the edits of lines and scenes the project no longer holds, with their stored copies', async () => {
    bridge.UpdateVideoGenerationSceneVisualPrompt.mockRejectedValue('storyboard scene not found');
    const before = project();
    const visual = entryOf(visualDraft(before, 's2'));
    visual.change('镜头拉远');
    const line = entryOf(scriptDraft(before, 'l2'));
    line.change('');
    const voice = entryOf(voiceDraft(before, ''));
    voice.change(voiceText({ model: 'qk-v02', voicePath: '/voices/c.wav', voiceName: 'C' }));
    storage.setItem(draftKey('p1', 'tts:gone'), '旧草稿');
    await vi.advanceTimersByTimeAsync(500);
    expect(visual.getSnapshot().status).toBe('error');

    // The agent replaced the storyboard and the script while the save was failing.
    const after = project({
      scriptLines: [{ id: 'l9', orderIndex: 0, text: '新文稿', estimatedDurationMs: 2000 }],
      scenes: [scene('s9', 0)],
    });
    bridge.UpdateVideoGenerationSceneVisualPrompt.mockClear();
    await expect(flushGenerationDrafts('p1', after)).resolves.toBeUndefined();
    expect(bridge.UpdateVideoGenerationSceneVisualPrompt).not.toHaveBeenCalled();
    expect(findDraftEntry(visual.key)).toBeUndefined();
    expect(findDraftEntry(line.key)).toBeUndefined();
    expect(storage.getItem(visual.key)).toBeNull();
    expect(storage.getItem(line.key)).toBeNull();
    expect(storage.getItem(draftKey('p1', 'tts:gone'))).toBeNull();
    expect(findDraftEntry(voice.key)).toBe(voice);
  });

  it('an edit typed before a reload is sent once by the replay, and not again', async () => {
    storage.setItem(draftKey('p1', 'script:l2'), '重载前的修改');
    storage.setItem(draftKey('p1', 'visual:s1'), '画面 s1'); // equal to the server value
    resetGenerationDraftsForTest(storage); // a fresh page
    await restoreGenerationDrafts(project());
    await restoreGenerationDrafts(project());
    expect(bridge.UpdateVideoGenerationScriptLine).toHaveBeenCalledExactlyOnceWith('p1', 'l2', '重载前的修改');
    expect(bridge.UpdateVideoGenerationSceneVisualPrompt).not.toHaveBeenCalled();
    expect(storage.map.size).toBe(0);
  });

  it('the replay goes on past a failure, reports the last one and does nothing while running', async () => {
    storage.setItem(draftKey('p1', 'script:l1'), 'a');
    storage.setItem(draftKey('p1', 'visual:s1'), 'b');
    await restoreGenerationDrafts(project({ status: 'running' }));
    expect(bridge.UpdateVideoGenerationScriptLine).not.toHaveBeenCalled();
    bridge.UpdateVideoGenerationScriptLine.mockRejectedValueOnce('offline');
    await expect(restoreGenerationDrafts(project())).rejects.toThrow('offline');
    expect(bridge.UpdateVideoGenerationSceneVisualPrompt).toHaveBeenCalledExactlyOnceWith('p1', 's1', 'b');
  });
});
