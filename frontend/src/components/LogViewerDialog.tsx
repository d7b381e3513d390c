// The live log dialog: follows a log file of the application or of a local server, one bounded
// page list at a time, with history loaded on demand.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { ChevronsDown, History, ScrollText } from 'lucide-react';
import { ListLogFiles, ReadLogPage } from '../bridge';
import { errorText } from '../bridge/runtime';
import type { LogFileInfo, LogPage } from '../bridge/mirrors';
import { LOG_PAGE_LINES, addPage, currentLogFile, type ReadDirection } from '../lib/logPages';
import { showAlert } from '../stores/dialogStore';
import { Button, Dialog, IconButton, Select, Spinner, cx } from './ui';

export type LogSource = 'server' | 'digital-human' | 'client' | 'all';

const SOURCES: { value: LogSource; label: string }[] = [
  { value: 'server', label: '视频翻译服务' },
  { value: 'digital-human', label: '数字人服务' },
  { value: 'client', label: '客户端' },
  { value: 'all', label: '全部日志' },
];

const LIST_REFRESH_MS = 5000;
const FOLLOW_MS = 1000;
const TOP_LOAD_PX = 60;
const BOTTOM_FOLLOW_PX = 30;
const INFO_TEXT = '默认读取最新 200 行；上滑加载历史，最多保留约 2000 行 / 1MB 日志内容。';

export default function LogViewerDialog({
  open,
  initialSource,
  onClose,
}: {
  open: boolean;
  initialSource: LogSource;
  onClose: () => void;
}) {
  const [source, setSource] = useState<LogSource>(initialSource);
  const [picked, setPicked] = useState('');
  const [files, setFiles] = useState<LogFileInfo[]>([]);
  const [pages, setPages] = useState<LogPage[]>([]);
  const [following, setFollowing] = useState(true);
  const [reading, setReading] = useState(false);

  const scrollRef = useRef<HTMLDivElement>(null);
  const generation = useRef(0);
  const busy = useRef(false);
  const pagesRef = useRef<LogPage[]>([]);
  const followingRef = useRef(true);
  const anchor = useRef<{ height: number; top: number } | null>(null);

  pagesRef.current = pages;
  followingRef.current = following;

  useEffect(() => {
    if (open) {
      setSource(initialSource);
      setPicked('');
    }
  }, [open, initialSource]);

  // The file list, again 5 s after each answer, until the dialog closes.
  useEffect(() => {
    if (!open) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const load = async () => {
      try {
        const list = await ListLogFiles();
        if (!stopped) setFiles(list);
      } catch (e) {
        if (!stopped) void showAlert(errorText(e));
      }
      if (!stopped) timer = setTimeout(load, LIST_REFRESH_MS);
    };
    void load();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
  }, [open]);

  const file = useMemo(() => currentLogFile(files, source, picked), [files, source, picked]);
  const fileRef = useRef(file);
  fileRef.current = file;

  const read = useCallback(async (direction: ReadDirection, offset: number) => {
    const name = fileRef.current;
    if (!name || busy.current) return;
    busy.current = true;
    const gen = generation.current;
    setReading(true);
    try {
      const page = await ReadLogPage(name, offset, direction, LOG_PAGE_LINES);
      if (gen !== generation.current) return;
      if (direction === 'before' && !page.reset) {
        const el = scrollRef.current;
        if (el) anchor.current = { height: el.scrollHeight, top: el.scrollTop };
      }
      setPages((current) => addPage(current, page, direction));
    } catch (e) {
      if (gen !== generation.current) return;
      // A failing file would otherwise raise an alert every second.
      setFollowing(false);
      void showAlert(errorText(e));
    } finally {
      if (gen === generation.current) {
        busy.current = false;
        setReading(false);
      }
    }
  }, []);

  // A new current file (or a closed dialog) starts afresh; replies of the old one are dropped.
  useEffect(() => {
    generation.current += 1;
    busy.current = false;
    setReading(false);
    setPages([]);
    setFollowing(true);
    anchor.current = null;
    if (open && file) void read('tail', 0);
  }, [open, file, read]);

  // Following: read what was appended, once a second.
  useEffect(() => {
    if (!open || !following || !file) return;
    const timer = setInterval(() => {
      const list = pagesRef.current;
      if (list.length === 0) void read('tail', 0);
      else void read('after', list[list.length - 1].end);
    }, FOLLOW_MS);
    return () => clearInterval(timer);
  }, [open, following, file, read]);

  // Keep the line that was at the top in place after older lines were put in front; else stay at
  // the bottom while following.
  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    if (anchor.current) {
      const { height, top } = anchor.current;
      anchor.current = null;
      el.scrollTop = el.scrollHeight - height + top;
      return;
    }
    if (followingRef.current) el.scrollTop = el.scrollHeight;
  }, [pages]);

  const loadEarlier = useCallback(() => {
    const first = pagesRef.current[0];
    if (first && first.start > 0) void read('before', first.start);
  }, [read]);

  const onScroll = () => {
    const el = scrollRef.current;
    if (!el) return;
    const fromBottom = el.scrollHeight - el.scrollTop - el.clientHeight;
    const atBottom = fromBottom <= BOTTOM_FOLLOW_PX;
    if (atBottom !== followingRef.current) setFollowing(atBottom);
    if (el.scrollTop < TOP_LOAD_PX && !atBottom) loadEarlier();
  };

  const choices = source === 'all' ? files : files.filter((f) => f.source === source);
  const text = pages.map((p) => p.text).join('');
  const truncated = pages.some((p) => p.truncatedLine);
  const canLoadEarlier = pages.length > 0 && pages[0].start > 0;

  return (
    <Dialog
      open={open}
      onClose={onClose}
      closeLabel="关闭日志"
      title="实时日志"
      icon={<ScrollText className="h-5 w-5 text-accent" />}
      layer="z-[70]"
      width="max-w-5xl"
      boxClassName="h-[min(760px,100%)]"
      bodyClassName="flex flex-col overflow-hidden"
      testId="log-viewer"
      headerExtra={
        <>
          <label className="flex shrink-0 items-center gap-2 text-xs whitespace-nowrap text-ink-2">
            日志类型
            <Select
              label="日志类型"
              value={source}
              onValueChange={(v) => {
                setSource(v as LogSource);
                setPicked('');
              }}
              options={SOURCES}
              className="h-8 w-36 text-xs"
              testId="log-source"
            />
          </label>
          <label className="flex min-w-0 flex-1 items-center gap-2 text-xs whitespace-nowrap text-ink-2">
            日志文件
            <Select
              label="日志文件"
              value={picked}
              onValueChange={setPicked}
              options={[{ value: '', label: '自动查看最新日志' }, ...choices.map((f) => ({ value: f.name, label: f.name }))]}
              className="h-8 min-w-0 flex-1 text-xs"
              testId="log-file"
            />
          </label>
          {/* Only announced as disabled while a read runs: a real disabled state would drop the keyboard
              focus from the button once a second while the dialog follows the file. */}
          <Button
            size="sm"
            onClick={() => {
              if (reading) return;
              setFollowing(true);
              void read('tail', 0);
            }}
            disabled={!file}
            aria-disabled={reading || !file}
            className={cx(reading && 'opacity-50')}
          >
            <ChevronsDown className="h-3.5 w-3.5" /> 回到最新
          </Button>
        </>
      }
    >
      <div className="flex items-center gap-2 border-b border-line bg-surface-2 px-5 py-2 text-[11px] text-ink-3">
        <span>{INFO_TEXT}</span>
        <span className={cx('ml-1 font-medium', following ? 'text-emerald-500' : 'text-amber-500')}>
          {following ? '正在实时跟随' : '浏览历史时暂停跟随'}
        </span>
        {reading && <span>{' · 读取中…'}</span>}
        {canLoadEarlier && (
          <Button
            size="sm"
            variant="ghost"
            className="ml-auto h-6 px-2 text-[11px]"
            onClick={() => {
              setFollowing(false);
              loadEarlier();
            }}
          >
            <History className="h-3.5 w-3.5" /> 加载更早的 200 行
          </Button>
        )}
      </div>

      <div ref={scrollRef} onScroll={onScroll} className="min-h-0 flex-1 overflow-auto bg-[#0f1623] px-5 py-3" data-testid="log-text">
        {text ? (
          <pre className="selectable font-mono text-[12px] leading-[1.6] whitespace-pre-wrap break-all text-slate-200">{text}</pre>
        ) : (
          <div className="flex h-full items-center justify-center gap-2 text-sm text-slate-400">
            {reading && <Spinner />}
            {file ? '等待日志输出…' : '暂无日志，启动对应服务后会自动显示。'}
          </div>
        )}
      </div>

      <div className="flex items-center border-t border-line px-5 py-2 text-[11px] text-ink-3" data-testid="log-footer">
        <span className="truncate font-mono">
          {file || '未选择日志'}
          {truncated ? ' · 超长单行已分块显示' : ''}
        </span>
      </div>
    </Dialog>
  );
}

export function LogViewerButton({ source, className }: { source: LogSource; className?: string }) {
  const [open, setOpen] = useState(false);
  const close = useCallback(() => setOpen(false), []);
  return (
    <>
      <IconButton label="查看实时日志" onClick={() => setOpen(true)} className={className}>
        <ScrollText className="h-[18px] w-[18px]" />
      </IconButton>
      <LogViewerDialog open={open} initialSource={source} onClose={close} />
    </>
  );
}
