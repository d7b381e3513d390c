// The library voice picker: the user's voice library and the built-in voices by category, with a
// name filter, a preview, starring of built-in voices and deletion of library voices. Closed it
// shows the selected voice; open it lists below itself (inside dialogs too). Every library change
// it makes is announced with "voice-library:changed", on which every open picker reloads.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { ChevronDown, Pause, Play, Search, Star, Trash2, X } from 'lucide-react';
import {
  CheckToneFiles,
  DeleteCustomVoice,
  GetToneList,
  ListCustomVoices,
  ResolveTonePath,
  SaveCustomVoice,
} from '../bridge';
import { useResourceStore } from '../stores/resourceStore';
import type { CustomVoice } from '../bridge/lipsyncMethods';
import type { ToneCategory } from '../bridge/mirrors';
import { getMediaURL } from '../media/mediaUrl';
import { failureMessage, toast } from '../lib/toast';
import { IconButton, cx, inputClass } from './ui';
import {
  EMPTY_VOICE,
  FAVORITE_PREFIX,
  MY_LIBRARY,
  VOICE_LIBRARY_CHANGED,
  buildCategories,
  favoriteEntry,
  filterVoices,
  notifyVoiceLibraryChanged,
  selectedVoiceName,
  type PickedVoice,
  type PickerVoice,
} from './voiceLibrary';

export interface LibraryVoicePickerProps {
  // Id of the selected voice (a library entry's id or a built-in voice's id); empty for none.
  value: string;
  // Receives the picked voice with its path resolved; the empty choice is EMPTY_VOICE.
  onSelect: (voice: PickedVoice) => void;
  // Shown closed when nothing is selected; "搜索音色..." unless given.
  placeholder?: string;
  // Name to show for the selection while the lists load (or when the id is not among them).
  selectedName?: string;
  // The library is read again whenever this changes (after a save made elsewhere, say).
  reloadKey?: unknown;
  disabled?: boolean;
  // Offer the empty choice at the top of the list.
  allowEmpty?: boolean;
  className?: string;
  testId?: string;
}

export const VOICE_NOT_INSTALLED_HINT = '请在「运行环境安装」中安装音色包后再选择';

// The built-in catalogue is the same for every picker of the page; asked once.
let toneListRequest: Promise<ToneCategory[]> | null = null;

function loadToneList(): Promise<ToneCategory[]> {
  if (!toneListRequest) {
    toneListRequest = GetToneList().catch((e) => {
      toneListRequest = null;
      console.warn('[LibraryVoicePicker] voice catalogue unavailable', e);
      return [];
    });
  }
  return toneListRequest;
}

// One preview at a time across all pickers.
let previewAudio: HTMLAudioElement | null = null;

export default function LibraryVoicePicker({
  value,
  onSelect,
  placeholder = '搜索音色...',
  selectedName,
  reloadKey,
  disabled,
  allowEmpty = true,
  className,
  testId = 'voice-picker',
}: LibraryVoicePickerProps) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [category, setCategory] = useState(MY_LIBRARY);
  const [library, setLibrary] = useState<CustomVoice[]>([]);
  const [tones, setTones] = useState<ToneCategory[]>([]);
  const [playing, setPlaying] = useState('');
  const [busyId, setBusyId] = useState('');
  const root = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const mounted = useRef(true);
  const listRequest = useRef(0);

  const reload = useCallback(async () => {
    const mine = ++listRequest.current;
    try {
      const list = await ListCustomVoices();
      if (mounted.current && mine === listRequest.current) setLibrary(Array.isArray(list) ? list : []);
    } catch (e) {
      console.warn('[LibraryVoicePicker] voice library unavailable', e);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void loadToneList().then((list) => {
      if (mounted.current) setTones(list);
    });
    const onChanged = () => void reload();
    window.addEventListener(VOICE_LIBRARY_CHANGED, onChanged);
    return () => {
      mounted.current = false;
      window.removeEventListener(VOICE_LIBRARY_CHANGED, onChanged);
      if (previewAudio) {
        previewAudio.pause();
        previewAudio = null;
      }
    };
  }, [reload]);

  useEffect(() => {
    void reload();
  }, [reload, reloadKey]);

  // A click elsewhere closes the list.
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  useEffect(() => {
    if (open) search.current?.focus();
  }, [open]);

  const categories = useMemo(() => buildCategories(library, tones), [library, tones]);

  // Built-in voices whose audio is not installed beside the application: offered, but held back
  // with the reason, so they cannot fail a dubbing later. Asked each time the list opens, since
  // the resource setup may have installed them meanwhile.
  const [missing, setMissing] = useState<ReadonlySet<string>>(new Set());
  useEffect(() => {
    if (!open) return;
    const paths = categories.filter((c) => c.builtin).flatMap((c) => c.voices.map((v) => v.path));
    if (paths.length === 0) return;
    let live = true;
    CheckToneFiles(paths)
      .then((found) => {
        if (live) setMissing(new Set(paths.filter((p) => found?.[p] === false)));
      })
      .catch((e) => console.warn('[LibraryVoicePicker] voice files not checked', e));
    return () => {
      live = false;
    };
  }, [open, categories]);
  const filtered = useMemo(() => filterVoices(categories, query), [categories, query]);
  const filtering = query.trim() !== '';
  const shownCategory = categories.find((c) => c.name === category);
  const shownName = selectedVoiceName(categories, value) || (value ? selectedName || '' : '');

  const stopPreview = () => {
    if (previewAudio) previewAudio.pause();
    previewAudio = null;
    setPlaying('');
  };

  const preview = async (voice: PickerVoice) => {
    const key = `${voice.category}\u0000${voice.id}`;
    if (playing === key) {
      stopPreview();
      return;
    }
    stopPreview();
    try {
      const path = await ResolveTonePath(voice.path);
      const url = await getMediaURL(path);
      if (!url || !mounted.current) return;
      const audio = new Audio(url);
      previewAudio = audio;
      audio.onended = () => {
        if (previewAudio === audio) stopPreview();
      };
      setPlaying(key);
      await audio.play();
    } catch (e) {
      setPlaying('');
      toast.error(failureMessage('解析音色路径失败: ', e));
    }
  };

  const pick = async (voice: PickerVoice) => {
    try {
      // The chosen voice is checked now, not when the dubbing needs it.
      const found = await CheckToneFiles([voice.path]);
      if (found?.[voice.path] === false) {
        setMissing((cur) => new Set([...cur, voice.path]));
        toast.error(
          `音色「${voice.name}」的音频文件不存在，${voice.builtin ? VOICE_NOT_INSTALLED_HINT : '请重新上传该音色'}`,
        );
        return;
      }
      const path = await ResolveTonePath(voice.path);
      onSelect({ id: voice.id, name: voice.name, path });
      setOpen(false);
      setQuery('');
    } catch (e) {
      toast.error(failureMessage('解析音色路径失败: ', e));
    }
  };

  const pickEmpty = () => {
    onSelect(EMPTY_VOICE);
    setOpen(false);
  };

  const toggleFavorite = async (voice: PickerVoice) => {
    if (busyId) return;
    setBusyId(voice.id);
    try {
      const marker = favoriteEntry(library, voice.id);
      if (marker) {
        await DeleteCustomVoice(marker.id);
        toast.success('已取消收藏');
      } else {
        const path = await ResolveTonePath(voice.path);
        if (!path) {
          toast.error('音色文件不存在');
          return;
        }
        await SaveCustomVoice(voice.name, path, FAVORITE_PREFIX + voice.id);
        toast.success('已收藏到我的音色库');
      }
    } catch (e) {
      toast.error(failureMessage('收藏操作失败: ', e));
    } finally {
      if (mounted.current) setBusyId('');
      await reload();
      notifyVoiceLibraryChanged();
    }
  };

  const remove = async (voice: PickerVoice) => {
    if (busyId) return;
    setBusyId(voice.id);
    try {
      await DeleteCustomVoice(voice.id);
      toast.success('已从音色库删除');
      notifyVoiceLibraryChanged();
      if (voice.id === value) onSelect(EMPTY_VOICE);
    } catch (e) {
      toast.error(failureMessage('删除失败: ', e));
    } finally {
      if (mounted.current) setBusyId('');
    }
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape' && open) {
      e.stopPropagation();
      setOpen(false);
    }
  };

  const voiceRow = (voice: PickerVoice) => {
    const key = `${voice.category}\u0000${voice.id}`;
    const selected = voice.id === value && !!value;
    const starred = voice.builtin && !!favoriteEntry(library, voice.id);
    const absent = voice.builtin && missing.has(voice.path);
    return (
      <li
        key={key}
        className={cx('group flex items-center gap-1 rounded-md px-1', !absent && 'hover:bg-surface-3')}
        data-testid={`${testId}-voice`}
        data-installed={absent ? 'false' : undefined}
      >
        <button
          type="button"
          onClick={() => void pick(voice)}
          aria-pressed={selected}
          disabled={absent}
          title={absent ? `未安装：${VOICE_NOT_INSTALLED_HINT}` : undefined}
          className={cx(
            'min-w-0 flex-1 truncate rounded-md px-2 py-1.5 text-left text-sm focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent/60 disabled:cursor-not-allowed',
            absent ? 'text-ink-3' : selected ? 'font-medium text-accent' : 'text-ink',
          )}
        >
          {voice.name}
          {filtering && <span className="ml-2 text-[11px] text-ink-3">{voice.category}</span>}
          {absent && <span className="ml-2 text-[11px] text-amber-600 dark:text-amber-400">未安装</span>}
        </button>
        <IconButton
          label={playing === key ? '停止试听' : '试听'}
          className="h-7 w-7"
          disabled={absent}
          onClick={() => void preview(voice)}
        >
          {playing === key ? <Pause className="h-3.5 w-3.5" /> : <Play className="h-3.5 w-3.5" />}
        </IconButton>
        {voice.builtin ? (
          <IconButton
            label={starred ? '取消收藏' : '收藏到我的音色库'}
            className="h-7 w-7"
            disabled={busyId === voice.id || absent}
            onClick={() => void toggleFavorite(voice)}
            data-testid={`${testId}-star`}
            aria-pressed={starred}
          >
            <Star className={cx('h-3.5 w-3.5', starred && 'fill-amber-400 text-amber-500')} />
          </IconButton>
        ) : (
          <IconButton
            label="从音色库删除"
            className="h-7 w-7 hover:text-red-600"
            disabled={busyId === voice.id}
            onClick={() => void remove(voice)}
            data-testid={`${testId}-delete`}
          >
            <Trash2 className="h-3.5 w-3.5" />
          </IconButton>
        )}
      </li>
    );
  };

  const listBody = () => {
    if (filtering) {
      if (filtered.length === 0) return <p className="px-2 py-6 text-center text-xs text-ink-3">无匹配音色</p>;
      return <ul className="space-y-0.5">{filtered.map(voiceRow)}</ul>;
    }
    if (!shownCategory) return <p className="px-2 py-6 text-center text-xs text-ink-3">← 点击左侧分类</p>;
    if (shownCategory.voices.length === 0) {
      return (
        <p className="px-2 py-6 text-center text-xs text-ink-3">
          {shownCategory.builtin ? '无匹配音色' : '音色库为空，可收藏或上传音色'}
        </p>
      );
    }
    const absentHere = shownCategory.builtin && shownCategory.voices.some((v) => missing.has(v.path));
    return (
      <>
        {absentHere && (
          <div
            className="mb-1 flex items-start gap-2 rounded-md bg-amber-500/10 px-2 py-1.5 text-[11px] text-amber-700 dark:text-amber-300"
            data-testid={`${testId}-not-installed`}
          >
            <span className="min-w-0 flex-1">
              标记「未安装」的音色缺少音频文件，暂时不能选用。{VOICE_NOT_INSTALLED_HINT}
            </span>
            <button
              type="button"
              className="shrink-0 font-medium underline underline-offset-2 hover:no-underline"
              onClick={() => {
                // This button goes with the list; the setup dialog gives the focus back to the
                // picker's own button when it closes.
                trigger.current?.focus();
                setOpen(false);
                useResourceStore.getState().openVoiceSetup();
              }}
            >
              去安装
            </button>
          </div>
        )}
        <ul className="space-y-0.5">{shownCategory.voices.map(voiceRow)}</ul>
      </>
    );
  };

  const panelId = `${testId}-panel`;
  return (
    <div ref={root} className={cx('relative', className)} onKeyDown={onKeyDown} data-testid={testId}>
      <button
        ref={trigger}
        type="button"
        disabled={disabled}
        aria-expanded={open}
        aria-controls={panelId}
        onClick={() => setOpen((o) => !o)}
        data-testid={`${testId}-trigger`}
        className={cx(inputClass, 'flex items-center justify-between gap-2 text-left')}
      >
        <span className={cx('truncate', !shownName && 'text-ink-3')}>{shownName || placeholder}</span>
        <ChevronDown className={cx('h-4 w-4 shrink-0 text-ink-3 transition-transform', open && 'rotate-180')} />
      </button>
      {open && (
        <div
          id={panelId}
          className="mt-1 overflow-hidden rounded-lg border border-line-strong bg-surface shadow-pop"
          data-testid={panelId}
        >
          <div className="flex items-center gap-2 border-b border-line px-2 py-1.5">
            <Search className="h-4 w-4 shrink-0 text-ink-3" />
            <input
              ref={search}
              value={query}
              onChange={(e) => setQuery(e.target.value)}
              placeholder={placeholder}
              aria-label="搜索音色"
              className="h-7 min-w-0 flex-1 bg-transparent text-sm text-ink placeholder:text-ink-3 focus:outline-none"
              data-testid={`${testId}-search`}
            />
            {allowEmpty && value && (
              <IconButton label="清除选择" className="h-7 w-7" onClick={pickEmpty}>
                <X className="h-3.5 w-3.5" />
              </IconButton>
            )}
          </div>
          <div className="flex h-64">
            <ul className="w-36 shrink-0 space-y-0.5 overflow-y-auto border-r border-line p-1" aria-label="音色分类">
              {filtering && filtered.length === 0 ? (
                <li className="px-2 py-1.5 text-xs text-ink-3">无匹配</li>
              ) : (
                categories.map((c) => {
                  const hits = filtering ? filtered.filter((v) => v.category === c.name).length : c.voices.length;
                  if (filtering && hits === 0) return null;
                  return (
                    <li key={c.name}>
                      <button
                        type="button"
                        onClick={() => {
                          setCategory(c.name);
                          setQuery('');
                        }}
                        aria-pressed={!filtering && c.name === category}
                        className={cx(
                          'flex w-full items-center justify-between gap-1 rounded-md px-2 py-1.5 text-left text-xs focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent/60',
                          !filtering && c.name === category
                            ? 'bg-accent-soft font-medium text-accent'
                            : 'text-ink-2 hover:bg-surface-3',
                        )}
                        data-testid={`${testId}-category`}
                      >
                        <span className="truncate">{c.name}</span>
                        <span className="shrink-0 text-[10px] text-ink-3">{hits}</span>
                      </button>
                    </li>
                  );
                })
              )}
            </ul>
            <div className="min-w-0 flex-1 overflow-y-auto p-1">{listBody()}</div>
          </div>
        </div>
      )}
    </div>
  );
}
