// Wrappers of the analysis commands: single-language analysis (optionally followed by dubbing) and
// the multi-language analyses that make one language child per target language. Each returns once
// its background task has started; progress and outcome arrive as project:status and
// project:updated events.
import { call } from './runtime';
import type { SubtitleArea } from '../types/models';

// dubbingModel is "model" or "model:mode"; empty means no dubbing after the analysis.
export function AnalyzeVideo(
  projectId: string,
  srcLang: string,
  tgtLang: string,
  dubbingModel: string,
  serviceMode: string,
  asrProvider: string,
  separationModel: string,
  speakerNum: number,
): Promise<null> {
  return call<null>(
    'AnalyzeVideo',
    projectId,
    srcLang,
    tgtLang,
    dubbingModel,
    serviceMode,
    asrProvider,
    separationModel,
    speakerNum,
  );
}

export function AnalyzeVideoMultiLang(
  projectId: string,
  srcLang: string,
  tgtLangs: string[],
  serviceMode: string,
  asrProvider: string,
  separationModel: string,
  speakerNum: number,
): Promise<null> {
  return call<null>(
    'AnalyzeVideoMultiLang',
    projectId,
    srcLang,
    tgtLangs,
    serviceMode,
    asrProvider,
    separationModel,
    speakerNum,
  );
}

// Recognition fused with OCR of the burnt-in subtitles inside the areas.
export function AnalyzeVideoMultiLangWithOCR(
  projectId: string,
  srcLang: string,
  tgtLangs: string[],
  serviceMode: string,
  asrProvider: string,
  separationModel: string,
  speakerNum: number,
  areas: SubtitleArea[],
): Promise<null> {
  return call<null>(
    'AnalyzeVideoMultiLangWithOCR',
    projectId,
    srcLang,
    tgtLangs,
    serviceMode,
    asrProvider,
    separationModel,
    speakerNum,
    areas,
  );
}

// As AnalyzeVideoMultiLangWithOCR, then the subtitles are erased from the video before the
// language children are made.
export function AnalyzeVideoMultiLangWithOCRAndRemoval(
  projectId: string,
  srcLang: string,
  tgtLangs: string[],
  serviceMode: string,
  asrProvider: string,
  separationModel: string,
  speakerNum: number,
  areas: SubtitleArea[],
): Promise<null> {
  return call<null>(
    'AnalyzeVideoMultiLangWithOCRAndRemoval',
    projectId,
    srcLang,
    tgtLangs,
    serviceMode,
    asrProvider,
    separationModel,
    speakerNum,
    areas,
  );
}
