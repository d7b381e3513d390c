// Short replies that mean "go on with the stored task": they resume the stored workflow directly,
// without asking the model again. Anything longer goes to the model.
const SHORT = /^请?(?:直接)?(?:继续|重试|再试)(?:当前任务|当前阶段|上次任务|一下|一次|看看)?[。！!]?$/u;
const FIXED = new Set([
  '继续上次未完成任务',
  '继续上次未完成的视频处理任务',
  '继续上次未完成视频生成任务',
  '继续上次未完成的视频生成任务',
]);

export function isContinuationPhrase(text: string): boolean {
  const t = text.trim();
  return SHORT.test(t) || /^resume$/iu.test(t) || FIXED.has(t);
}
