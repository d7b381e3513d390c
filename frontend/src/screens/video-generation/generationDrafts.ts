// Autosaved edits of the generation screen. Every edited value (a script line, a visual prompt, a TTS
// text, a voice choice) is one entry that outlives the editor showing it: each keystroke goes to local
// storage at once and to the back end half a second after typing stops, so an edit survives a failed
// save, a closed window and a restart, and is replayed the next time its project is opened.
import {
  UpdateVideoGenerationScriptLine,
  UpdateVideoGenerationSceneTtsText,
  UpdateVideoGenerationSceneVisualPrompt,
  UpdateVideoGenerationVoiceSettings,
  type GenerationProject,
} from '../../bridge/generationMethods';
import { errorText } from '../../bridge/runtime';

export const DRAFT_PREFIX = 'tarvio-generation-draft:';
export const DRAFT_DEBOUNCE_MS = 500;
export const INCOMPLETE_TEXT = '存在未填写完整的修改，请先补全文本或音色设置';
const INCOMPLETE_LOOP_TEXT = '存在未填写完整的修改';
const STORAGE_FAILED_TEXT = '本地草稿缓存失败，请等待工程保存完成';

export type DraftStatus = 'saved' | 'pending' | 'saving' | 'error';

export interface DraftSnapshot {
  value: string;
  status: DraftStatus;
  error: string;
}

export type DraftSave = (value: string) => Promise<unknown>;
export type DraftValid = (value: string) => boolean;

export interface DraftStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  readonly length: number;
  key(index: number): string | null;
}

// Local storage, or null where the web view refuses it.
export function browserStorage(): DraftStorage | null {
  try {
    return typeof window !== 'undefined' && window.localStorage ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function draftKey(projectId: string, suffix: string): string {
  return `${DRAFT_PREFIX}${projectId}:${suffix}`;
}

// ---- voice values ----

export interface VoiceValue {
  model: string;
  voicePath: string;
  voiceName: string;
}

export function voiceText(v: VoiceValue): string {
  return JSON.stringify({ model: v.model, voicePath: v.voicePath, voiceName: v.voiceName });
}

export function parseVoice(text: string): VoiceValue | null {
  try {
    const o = JSON.parse(text) as Partial<VoiceValue> | null;
    if (!o || typeof o !== 'object') return null;
    return {
      model: typeof o.model === 'string' ? o.model : '',
      voicePath: typeof o.voicePath === 'string' ? o.voicePath : '',
      voiceName: typeof o.voiceName === 'string' ? o.voiceName : '',
    };
  } catch {
    return null;
  }
}

const notBlank: DraftValid = (v) => v.trim() !== '';
const always: DraftValid = () => true;
const voiceValid: DraftValid = (v) => {
  const voice = parseVoice(v);
  return !!voice && voice.model.trim() !== '' && voice.voicePath.trim() !== '';
};

// ---- one entry ----

export class GenerationDraftEntry {
  readonly key: string;
  saved: string;
  private snapshot: DraftSnapshot;
  private save: DraftSave;
  private valid: DraftValid;
  private readonly storage: DraftStorage | null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running: Promise<void> | null = null;
  private paused = false;
  private readonly listeners = new Set<() => void>();

  constructor(key: string, serverValue: string, save: DraftSave, valid: DraftValid, storage: DraftStorage | null) {
    this.key = key;
    this.saved = serverValue;
    this.save = save;
    this.valid = valid;
    this.storage = storage;
    let stored: string | null = null;
    try {
      stored = storage?.getItem(key) ?? null;
    } catch {
      stored = null;
    }
    if (stored !== null && stored === serverValue) {
      this.removeStored();
      stored = null;
    }
    this.snapshot =
      stored !== null
        ? { value: stored, status: 'pending', error: '' }
        : { value: serverValue, status: 'saved', error: '' };
  }

  // The editor showing the entry brings the save and validity of its kind (with its current project).
  configure(save: DraftSave, valid: DraftValid): void {
    this.save = save;
    this.valid = valid;
  }

  getSnapshot = (): DraftSnapshot => this.snapshot;

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  isValid(value = this.snapshot.value): boolean {
    return this.valid(value);
  }

  get isPaused(): boolean {
    return this.paused;
  }

  get isRunning(): boolean {
    return this.running !== null;
  }

  change(value: string): void {
    let error = '';
    try {
      if (!this.storage) throw new Error('no storage');
      this.storage.setItem(this.key, value);
    } catch {
      error = STORAGE_FAILED_TEXT;
    }
    this.publish({ value, status: 'pending', error });
    this.schedule();
  }

  flush(): Promise<void> {
    this.cancelTimer();
    if (this.running) return this.running;
    if (this.snapshot.status === 'saved') return Promise.resolve();
    if (!this.valid(this.snapshot.value)) return Promise.reject(new Error(INCOMPLETE_TEXT));
    const run = this.loop().finally(() => {
      if (this.running === run) this.running = null;
    });
    this.running = run;
    return run;
  }

  sync(serverValue: string): void {
    if (this.snapshot.status !== 'saved' || this.running) return;
    const changed = serverValue !== this.saved;
    this.saved = serverValue;
    if (changed || this.snapshot.value !== serverValue) this.publish({ ...this.snapshot, value: serverValue });
  }

  setPaused(flag: boolean): void {
    if (this.paused === flag) return;
    this.paused = flag;
    if (flag) this.cancelTimer();
    else this.schedule();
  }

  // Forgets the edit for good: the stored copy goes and no timer is left (the entry leaves the registry).
  discard(): void {
    this.cancelTimer();
    this.removeStored();
  }

  private async loop(): Promise<void> {
    while (this.snapshot.status !== 'saved') {
      const value = this.snapshot.value;
      if (!this.valid(value)) throw new Error(INCOMPLETE_LOOP_TEXT);
      this.publish({ value, status: 'saving', error: '' });
      try {
        if (value !== this.saved) await this.save(value);
      } catch (e) {
        this.publish({ ...this.snapshot, status: 'error', error: errorText(e) });
        throw e instanceof Error ? e : new Error(errorText(e));
      }
      this.saved = value;
      if (this.snapshot.value === value) {
        this.removeStored();
        this.publish({ value, status: 'saved', error: '' });
      }
    }
  }

  private schedule(): void {
    this.cancelTimer();
    if (this.paused || this.snapshot.status === 'saved' || !this.valid(this.snapshot.value)) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.flush().catch((e) => {
        // The snapshot already shows the failure; the timer has nobody to hand it to.
        console.debug('[GenerationDraft] autosave failed', this.key, errorText(e));
      });
    }, DRAFT_DEBOUNCE_MS);
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private removeStored(): void {
    try {
      this.storage?.removeItem(this.key);
    } catch {
      // A copy that cannot be removed is replayed once more and found equal then.
    }
  }

  private publish(next: DraftSnapshot): void {
    this.snapshot = next;
    for (const cb of [...this.listeners]) cb();
  }
}

// ---- the registry ----

const registry = new Map<string, GenerationDraftEntry>();
let storageOverride: DraftStorage | null | undefined;

function storage(): DraftStorage | null {
  return storageOverride !== undefined ? storageOverride : browserStorage();
}

// Tests run against their own storage and an empty registry.
export function resetGenerationDraftsForTest(s?: DraftStorage | null): void {
  for (const e of registry.values()) e.discard();
  registry.clear();
  storageOverride = s;
}

export function draftEntries(): GenerationDraftEntry[] {
  return [...registry.values()];
}

export function findDraftEntry(key: string): GenerationDraftEntry | undefined {
  return registry.get(key);
}

// The entry of a key, created on first use with the current server value; the editor's save and
// validity replace the kept ones.
export function getDraftEntry(
  key: string,
  serverValue: string,
  save: DraftSave,
  valid: DraftValid,
): GenerationDraftEntry {
  let entry = registry.get(key);
  if (!entry) {
    entry = new GenerationDraftEntry(key, serverValue, save, valid, storage());
    registry.set(key, entry);
  } else {
    entry.configure(save, valid);
  }
  return entry;
}

// ---- kinds: server value, validity and save of a project's edited values ----

export interface DraftKind {
  key: string;
  serverValue: string;
  valid: DraftValid;
  save: DraftSave;
}

// What a failed voice save is handed to (the screen offers to start the local AI server).
let voiceFailureHandler: ((e: unknown) => void) | null = null;
export function setVoiceSaveFailureHandler(handler: ((e: unknown) => void) | null): void {
  voiceFailureHandler = handler;
}

export function scriptDraft(project: GenerationProject, lineId: string): DraftKind | null {
  const line = project.scriptLines?.find((l) => l.id === lineId);
  if (!line) return null;
  return {
    key: draftKey(project.id, `script:${lineId}`),
    serverValue: line.text ?? '',
    valid: notBlank,
    save: (v) => UpdateVideoGenerationScriptLine(project.id, lineId, v.trim()),
  };
}

// The draft of one text field of a scene, saved trimmed through `update`.
function sceneTextDraft(
  project: GenerationProject,
  sceneId: string,
  name: string,
  field: 'visualPrompt' | 'ttsText',
  valid: DraftKind['valid'],
  update: (projectId: string, sceneId: string, text: string) => Promise<unknown>,
): DraftKind | null {
  const scene = project.scenes?.find((s) => s.id === sceneId);
  if (!scene) return null;
  return {
    key: draftKey(project.id, `${name}:${sceneId}`),
    serverValue: scene[field] ?? '',
    valid,
    save: (v) => update(project.id, sceneId, v.trim()),
  };
}

export function visualDraft(project: GenerationProject, sceneId: string): DraftKind | null {
  return sceneTextDraft(project, sceneId, 'visual', 'visualPrompt', notBlank, UpdateVideoGenerationSceneVisualPrompt);
}

export function ttsDraft(project: GenerationProject, sceneId: string): DraftKind | null {
  return sceneTextDraft(project, sceneId, 'tts', 'ttsText', always, UpdateVideoGenerationSceneTtsText);
}

// The effective voice: the project's for "all"; a scene's own value of each field, else the project's.
// A scene that has no voice of its own is marked as inheriting, so choosing exactly the project's
// voice for it still differs from the server value and is stored as the scene's own voice.
export function voiceServerValue(project: GenerationProject, sceneId: string): string {
  const all: VoiceValue = {
    model: project.dubbingModel ?? '',
    voicePath: project.referenceVoicePath ?? '',
    voiceName: project.referenceVoiceName ?? '',
  };
  if (!sceneId) return voiceText(all);
  const s = project.scenes?.find((x) => x.id === sceneId);
  const own = !!(s?.dubbingModel || s?.referenceVoicePath || s?.referenceVoiceName);
  const effective: VoiceValue = {
    model: s?.dubbingModel || all.model,
    voicePath: s?.referenceVoicePath || all.voicePath,
    voiceName: s?.referenceVoiceName || all.voiceName,
  };
  return own ? voiceText(effective) : JSON.stringify({ ...effective, inherited: true });
}

export function voiceDraft(project: GenerationProject, sceneId: string): DraftKind | null {
  if (sceneId && !project.scenes?.some((s) => s.id === sceneId)) return null;
  return {
    key: draftKey(project.id, `voice:${sceneId || 'all'}`),
    serverValue: voiceServerValue(project, sceneId),
    valid: voiceValid,
    save: async (v) => {
      const voice = parseVoice(v) ?? { model: '', voicePath: '', voiceName: '' };
      try {
        await UpdateVideoGenerationVoiceSettings(project.id, sceneId, project.language, voice.model, voice.voicePath);
      } catch (e) {
        voiceFailureHandler?.(e);
        throw e;
      }
    },
  };
}

// The kind of a key's suffix in a project, or null when the project no longer holds its line or scene.
function kindOf(project: GenerationProject, suffix: string): DraftKind | null {
  const colon = suffix.indexOf(':');
  if (colon < 0) return null;
  const kind = suffix.slice(0, colon);
  const id = suffix.slice(colon + 1);
  if (kind === 'script') return scriptDraft(project, id);
  if (kind === 'visual') return visualDraft(project, id);
  if (kind === 'tts') return ttsDraft(project, id);
  if (kind === 'voice') return voiceDraft(project, id === 'all' ? '' : id);
  return null;
}

// Drops the edits of lines and scenes the project no longer holds (a settings change emptied them or
// the agent replaced them while a save was failing): such an edit can never be saved, and kept it
// would fail every later flush of the project. Its stored copy goes too. The project's voice stays.
export function pruneGenerationDrafts(project: GenerationProject): void {
  const prefix = draftKey(project.id, '');
  for (const [key, entry] of [...registry]) {
    if (!key.startsWith(prefix)) continue;
    if (kindOf(project, key.slice(prefix.length))) continue;
    entry.discard();
    registry.delete(key);
  }
  const s = storage();
  if (!s) return;
  const stale: string[] = [];
  try {
    for (let i = 0; i < s.length; i++) {
      const key = s.key(i);
      if (key && key.startsWith(prefix) && !kindOf(project, key.slice(prefix.length))) stale.push(key);
    }
    for (const key of stale) s.removeItem(key);
  } catch (e) {
    console.debug('[GenerationDraft] stale drafts not cleared', errorText(e));
  }
}

// Saves every pending edit of the project, one after another in registry order; the first failure
// ends it. Given the project as it stands, edits of lines and scenes it no longer holds are dropped
// first.
export async function flushGenerationDrafts(projectId: string, project?: GenerationProject | null): Promise<void> {
  if (project && project.id === projectId) pruneGenerationDrafts(project);
  const prefix = draftKey(projectId, '');
  for (const [key, entry] of [...registry]) {
    if (key.startsWith(prefix) && registry.get(key) === entry) await entry.flush();
  }
}

// Replays the stored copies of a project's edits (after a reload, or when its run stopped). The
// result is the last failure; the replay goes on past failures.
export async function restoreGenerationDrafts(project: GenerationProject): Promise<void> {
  if (project.status === 'running') return;
  const s = storage();
  if (!s) return;
  pruneGenerationDrafts(project);
  const kinds: (DraftKind | null)[] = [
    ...(project.scriptLines ?? []).map((l) => scriptDraft(project, l.id)),
    ...(project.scenes ?? []).map((sc) => visualDraft(project, sc.id)),
    ...(project.scenes ?? []).map((sc) => ttsDraft(project, sc.id)),
    voiceDraft(project, ''),
    ...(project.scenes ?? []).map((sc) => voiceDraft(project, sc.id)),
  ];
  let failure: unknown = null;
  for (const kind of kinds) {
    if (!kind) continue;
    let stored: string | null;
    try {
      stored = s.getItem(kind.key);
    } catch {
      stored = null;
    }
    if (stored === null) continue;
    const entry = getDraftEntry(kind.key, kind.serverValue, kind.save, kind.valid);
    if (!entry.isValid()) continue;
    try {
      await entry.flush();
    } catch (e) {
      failure = e;
    }
  }
  if (failure !== null) throw failure;
}
