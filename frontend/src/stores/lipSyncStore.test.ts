import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  SaveLipSyncProject: vi.fn(),
  ListLipSyncProjects: vi.fn(async () => []),
  CreateLipSyncProject: vi.fn(),
  GetLipSyncProject: vi.fn(),
  DeleteLipSyncProject: vi.fn(),
}));
vi.mock('../bridge/lipsyncMethods', () => bridge);

import {
  draftProject,
  isNarrationReady,
  isUserSuppliedNarration,
  projectServiceMode,
  scriptForSubtitles,
  useLipSyncStore,
  voiceModeOf,
  type LipSyncProject,
} from './lipSyncStore';
import { eventually } from '../test/eventually';

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((res) => {
    resolve = res;
  });
  return { promise, resolve };
}

const project = (fields: Partial<LipSyncProject>): LipSyncProject => ({ ...draftProject(), id: 'p1', ...fields });

describe('derived values of a project', () => {
  it.each([
    // fields, service mode, voice mode, user-supplied, narration ready, script for subtitles
    [{}, 'local', 'direct', false, false, ''],
    [{ serviceMode: 'REMOTE' }, 'local', 'direct', false, false, ''],
    [{ serviceMode: 'remote', scriptText: 'hi', voiceRefMode: 'face' }, 'remote', 'face', false, false, 'hi'],
    [{ scriptText: '  ', voiceRefMode: 'library' }, 'local', 'direct', false, false, '  '],
    [{ scriptText: 'hi', voiceRefMode: 'upload' }, 'local', 'library', false, false, 'hi'],
    [
      { scriptText: 'hi', voiceRefMode: 'content', dubAudioPath: '/a.wav', dubAudioSource: 'cloned' },
      'local',
      'content',
      false,
      true,
      'hi',
    ],
    [
      { scriptText: 'hi', skipScript: true, voiceRefMode: 'face', dubAudioPath: '/a.wav', dubAudioSource: 'cloned' },
      'local',
      'direct',
      false,
      false,
      '',
    ],
    [
      { scriptText: 'hi', voiceRefMode: 'direct', dubAudioPath: '/a.wav', dubAudioSource: 'uploaded' },
      'local',
      'direct',
      true,
      true,
      '',
    ],
    [{ skipScript: true, dubAudioPath: '/r.wav', dubAudioSource: 'recorded' }, 'local', 'direct', true, true, ''],
    // An agent's direct audio stored without a source still counts as supplied by the user.
    [{ voiceRefMode: 'direct', dubAudioPath: '/d.wav' }, 'local', 'direct', true, true, ''],
    [{ voiceRefMode: 'direct' }, 'local', 'direct', true, false, ''],
    [
      { scriptText: 'hi', voiceRefMode: 'direct', dubAudioPath: '/g.wav', dubAudioSource: 'generated' },
      'local',
      'direct',
      false,
      true,
      'hi',
    ],
  ] as const)('%j', (fields, service, voice, supplied, ready, subtitles) => {
    const p = project(fields as Partial<LipSyncProject>);
    expect(projectServiceMode(p)).toBe(service);
    expect(voiceModeOf(p)).toBe(voice);
    expect(isUserSuppliedNarration(p)).toBe(supplied);
    expect(isNarrationReady(p)).toBe(ready);
    expect(scriptForSubtitles(p)).toBe(subtitles);
  });
});

describe('saving', () => {
  beforeEach(() => {
    vi.clearAllMocks();
    bridge.ListLipSyncProjects.mockResolvedValue([]);
    useLipSyncStore.setState({ currentProject: null, projects: [] });
  });

  it('keeps one save in flight and sends the newest copy when it returns, so the last edit wins', async () => {
    const answers: ReturnType<typeof deferred<null>>[] = [];
    const sent: LipSyncProject[] = [];
    bridge.SaveLipSyncProject.mockImplementation((p: LipSyncProject) => {
      sent.push(p);
      const d = deferred<null>();
      answers.push(d);
      return d.promise;
    });
    useLipSyncStore.setState({ currentProject: project({ scriptText: '' }) });
    const store = useLipSyncStore.getState();

    void store.patchAndSave({ scriptText: 'a script just typed' });
    void store.patchAndSave({ cloneModel: 'm1' });
    const last = store.patchAndSave({ fineTune: true });
    // Only the first copy went out; the other two wait behind it.
    expect(sent).toHaveLength(1);

    answers[0].resolve(null);
    await eventually(() => expect(sent).toHaveLength(2));
    answers[1].resolve(null);
    await last;

    expect(sent).toHaveLength(2);
    expect(sent[1]).toMatchObject({ scriptText: 'a script just typed', cloneModel: 'm1', fineTune: true });
    expect(bridge.ListLipSyncProjects).toHaveBeenCalled();
  });

  it('keeps the latest copy of a project it was leaving when another opens meanwhile', async () => {
    const first = deferred<null>();
    const sent: LipSyncProject[] = [];
    bridge.SaveLipSyncProject.mockImplementation((p: LipSyncProject) => {
      sent.push(p);
      return sent.length === 1 ? first.promise : Promise.resolve(null);
    });
    useLipSyncStore.setState({ currentProject: project({}) });
    const store = useLipSyncStore.getState();
    void store.patchAndSave({ name: 'one' });
    const pending = store.patchAndSave({ name: 'two' });
    store.setCurrentProject(project({ id: 'p2', name: 'other' }));
    first.resolve(null);
    await pending;
    expect(sent.map((p) => `${p.id}:${p.name}`)).toEqual(['p1:one', 'p1:two']);
  });

  it('never saves a draft, and a failed save is only logged', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    useLipSyncStore.getState().startDraft();
    await useLipSyncStore.getState().patchAndSave({ scriptText: 'x' });
    expect(bridge.SaveLipSyncProject).not.toHaveBeenCalled();

    bridge.SaveLipSyncProject.mockRejectedValue('disk full');
    useLipSyncStore.setState({ currentProject: project({}) });
    await useLipSyncStore.getState().patchAndSave({ name: 'n' });
    expect(error.mock.calls.some((c) => String(c[0]).startsWith('[lipSyncStore]'))).toBe(true);
    expect(useLipSyncStore.getState().currentProject?.name).toBe('n');
    error.mockRestore();
  });
});
