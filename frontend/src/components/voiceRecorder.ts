// Microphone recording for the narration and voice screens: the recorder's rules (format choice,
// level, silence, size limit, extension) as plain functions, and one hook that drives the
// browser's MediaRecorder with them. The drawn recorder (VoiceRecorder.tsx) and any other screen
// that wants its own buttons share the hook.
import { useCallback, useEffect, useRef, useState } from 'react';

// Tried in this order; the recorder's own default when none is supported.
export const RECORDER_MIME_TYPES = ['audio/webm;codecs=opus', 'audio/ogg;codecs=opus', 'audio/mp4'] as const;

// Data is collected in slices of this length, so a stop loses at most one slice.
export const RECORDER_TIMESLICE_MS = 250;

// A recording whose loudest sample stays at or below this is most likely a muted microphone.
export const SILENCE_PEAK = 0.001;

// The application refuses larger recordings; checked here first so nothing large is encoded for nothing.
export const MAX_RECORDING_BYTES = 64 * 1024 * 1024;

export const RECORDER_TEXTS = {
  unsupported: '当前运行环境不支持录音，请检查麦克风权限',
  noTrack: '没有可用的麦克风音轨',
  failed: '录音失败，请检查麦克风后重试',
  empty: '没有录到音频，请检查麦克风后重录',
  silent: '未检测到明显声音，请试听并检查系统麦克风或重新录制',
  tooLarge: '录音超过 64MB，请缩短录音后重试',
  readFailed: '读取录音失败',
} as const;

export function pickRecorderMimeType(isSupported: (type: string) => boolean): string {
  for (const type of RECORDER_MIME_TYPES) {
    try {
      if (isSupported(type)) return type;
    } catch {
      // A browser that throws on the question does not support the type.
    }
  }
  return '';
}

// The file extension the application converts the recording from.
export function recordingExtension(mimeType: string): '.ogg' | '.m4a' | '.webm' {
  const type = mimeType.toLowerCase();
  if (type.includes('ogg')) return '.ogg';
  if (type.includes('mp4')) return '.m4a';
  return '.webm';
}

// Width of the level bar in per cent for the current sample peak (0..1).
export function levelPercent(peak: number): number {
  if (!Number.isFinite(peak) || peak <= 0) return 0;
  return Math.min(100, peak * 300);
}

export function isSilent(peak: number): boolean {
  return !(peak > SILENCE_PEAK);
}

// The largest absolute sample of one block of time-domain data.
export function samplePeak(samples: ArrayLike<number>): number {
  let peak = 0;
  for (let i = 0; i < samples.length; i++) {
    const v = Math.abs(samples[i]);
    if (v > peak) peak = v;
  }
  return peak;
}

// The recording as base64 text without the data-address prefix.
export function blobToBase64(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(new Error(RECORDER_TEXTS.readFailed));
    reader.onload = () => {
      const text = typeof reader.result === 'string' ? reader.result : '';
      const comma = text.indexOf(',');
      if (comma < 0) reject(new Error(RECORDER_TEXTS.readFailed));
      else resolve(text.slice(comma + 1));
    };
    reader.readAsDataURL(blob);
  });
}

export interface Recording {
  blob: Blob;
  url: string;
  extension: '.ogg' | '.m4a' | '.webm';
  // Loudest sample seen while recording.
  peak: number;
}

// What a recording becomes when handed on: base64 text and its extension.
export interface RecordingPayload {
  base64: string;
  extension: string;
}

export type RecorderPhase = 'idle' | 'opening' | 'recording' | 'closing';

export interface VoiceRecorderState {
  phase: RecorderPhase;
  level: number;
  recording: Recording | null;
  error: string;
  warning: string;
  start: () => Promise<void>;
  stop: () => void;
  discard: () => void;
  // The recording as base64 after the size check; rejects with the user-facing text.
  payload: () => Promise<RecordingPayload>;
}

interface Session {
  stream: MediaStream;
  recorder: MediaRecorder;
  context: AudioContext | null;
  timer: ReturnType<typeof setInterval> | null;
  chunks: Blob[];
  peak: number;
  // Whether a level meter watched the recording (its peak means something).
  metered: boolean;
  failed: boolean;
}

function audioContextClass(): typeof AudioContext | undefined {
  const w = window as unknown as { AudioContext?: typeof AudioContext; webkitAudioContext?: typeof AudioContext };
  return w.AudioContext ?? w.webkitAudioContext;
}

// resetKey: the recorder starts afresh (any recording dropped, a running one stopped) when it changes.
export function useVoiceRecorder(resetKey?: unknown): VoiceRecorderState {
  const [phase, setPhase] = useState<RecorderPhase>('idle');
  const [level, setLevel] = useState(0);
  const [recording, setRecording] = useState<Recording | null>(null);
  const [error, setError] = useState('');
  const [warning, setWarning] = useState('');
  const session = useRef<Session | null>(null);
  const alive = useRef(true);
  // Bumped whenever a session is abandoned, so the late stop of an old recorder hands nothing on.
  const generation = useRef(0);

  const release = useCallback((s: Session) => {
    if (s.timer) clearInterval(s.timer);
    s.timer = null;
    for (const track of s.stream.getTracks()) track.stop();
    if (s.context) void s.context.close().catch(() => undefined);
    s.context = null;
  }, []);

  const abandon = useCallback(() => {
    generation.current += 1;
    const s = session.current;
    session.current = null;
    if (s) {
      s.recorder.ondataavailable = null;
      s.recorder.onstop = null;
      s.recorder.onerror = null;
      try {
        if (s.recorder.state !== 'inactive') s.recorder.stop();
      } catch {
        // Already stopped.
      }
      release(s);
    }
  }, [release]);

  const replaceRecording = useCallback((next: Recording | null) => {
    setRecording((prev) => {
      if (prev && prev.url !== next?.url) URL.revokeObjectURL(prev.url);
      return next;
    });
  }, []);

  const discard = useCallback(() => {
    replaceRecording(null);
    setWarning('');
    setError('');
  }, [replaceRecording]);

  // A new project or source starts the recorder afresh; unmounting ends everything.
  useEffect(() => {
    alive.current = true;
    return () => {
      abandon();
      setPhase('idle');
      setLevel(0);
      replaceRecording(null);
      setError('');
      setWarning('');
    };
  }, [resetKey, abandon, replaceRecording]);

  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const start = useCallback(async () => {
    if (session.current) return;
    setError('');
    setWarning('');
    const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
    if (!media?.getUserMedia || typeof MediaRecorder === 'undefined') {
      setError(RECORDER_TEXTS.unsupported);
      return;
    }
    const mine = ++generation.current;
    setPhase('opening');
    let stream: MediaStream;
    try {
      stream = await media.getUserMedia({
        audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: true },
      });
    } catch (e) {
      console.warn('[VoiceRecorder] microphone refused', e);
      if (mine === generation.current) {
        setPhase('idle');
        setError(RECORDER_TEXTS.unsupported);
      }
      return;
    }
    if (mine !== generation.current || !alive.current) {
      for (const track of stream.getTracks()) track.stop();
      return;
    }
    if (!stream.getAudioTracks().some((t) => t.readyState === 'live')) {
      for (const track of stream.getTracks()) track.stop();
      setPhase('idle');
      setError(RECORDER_TEXTS.noTrack);
      return;
    }
    const mimeType = pickRecorderMimeType((t) => MediaRecorder.isTypeSupported(t));
    let recorder: MediaRecorder;
    try {
      recorder = mimeType ? new MediaRecorder(stream, { mimeType }) : new MediaRecorder(stream);
    } catch (e) {
      console.warn('[VoiceRecorder] recorder unavailable', e);
      for (const track of stream.getTracks()) track.stop();
      setPhase('idle');
      setError(RECORDER_TEXTS.unsupported);
      return;
    }
    const s: Session = {
      stream,
      recorder,
      context: null,
      timer: null,
      chunks: [],
      peak: 0,
      metered: false,
      failed: false,
    };
    session.current = s;

    // The level meter: the peak of the latest samples, polled on a timer (animation frames stop in
    // hidden windows, the recording does not).
    const Ctx = audioContextClass();
    if (Ctx) {
      try {
        const context = new Ctx();
        const analyser = context.createAnalyser();
        analyser.fftSize = 2048;
        context.createMediaStreamSource(stream).connect(analyser);
        const buffer = new Float32Array(analyser.fftSize);
        s.context = context;
        s.metered = true;
        s.timer = setInterval(() => {
          analyser.getFloatTimeDomainData(buffer);
          const peak = samplePeak(buffer);
          if (peak > s.peak) s.peak = peak;
          setLevel(levelPercent(peak));
        }, 50);
      } catch (e) {
        console.warn('[VoiceRecorder] level meter unavailable', e);
      }
    }

    recorder.ondataavailable = (ev) => {
      if (ev.data && ev.data.size > 0) s.chunks.push(ev.data);
    };
    recorder.onerror = (ev) => {
      console.warn('[VoiceRecorder] recorder error', ev);
      s.failed = true;
    };
    recorder.onstop = () => {
      release(s);
      if (session.current === s) session.current = null;
      if (mine !== generation.current || !alive.current) return;
      setLevel(0);
      setPhase('idle');
      if (s.failed) {
        setError(RECORDER_TEXTS.failed);
        return;
      }
      const type = recorder.mimeType || mimeType || s.chunks[0]?.type || '';
      const blob = new Blob(s.chunks, type ? { type } : undefined);
      if (blob.size === 0) {
        setError(RECORDER_TEXTS.empty);
        return;
      }
      // Without an analyser the loudness is unknown, and then nothing is claimed about it.
      const peak = s.metered ? s.peak : 1;
      replaceRecording({ blob, url: URL.createObjectURL(blob), extension: recordingExtension(type), peak });
      if (isSilent(peak)) setWarning(RECORDER_TEXTS.silent);
    };
    try {
      recorder.start(RECORDER_TIMESLICE_MS);
    } catch (e) {
      console.warn('[VoiceRecorder] recorder did not start', e);
      session.current = null;
      release(s);
      setPhase('idle');
      setError(RECORDER_TEXTS.failed);
      return;
    }
    replaceRecording(null);
    setPhase('recording');
  }, [release, replaceRecording]);

  const stop = useCallback(() => {
    const s = session.current;
    if (!s) return;
    setPhase('closing');
    try {
      if (s.recorder.state !== 'inactive') s.recorder.stop();
      else s.recorder.onstop?.(new Event('stop'));
    } catch (e) {
      console.warn('[VoiceRecorder] stop failed', e);
      s.failed = true;
      s.recorder.onstop?.(new Event('stop'));
    }
  }, []);

  const payload = useCallback(async (): Promise<RecordingPayload> => {
    if (!recording) throw new Error(RECORDER_TEXTS.empty);
    if (recording.blob.size > MAX_RECORDING_BYTES) throw new Error(RECORDER_TEXTS.tooLarge);
    const base64 = await blobToBase64(recording.blob);
    return { base64, extension: recording.extension };
  }, [recording]);

  return { phase, level, recording, error, warning, start, stop, discard, payload };
}
