import type { JSX } from "solid-js";
import { Transition } from "solid-transition-group";

const EASE_OUT_CUBIC = "cubic-bezier(.33, 1, .68, 1)";

/** Fades its child in and out over `ms` (no animation at 0). */
export function Fade(props: { ms: number; children: JSX.Element; appear?: boolean }) {
  const run = (el: Element, from: number, to: number, done: () => void) => {
    if (props.ms <= 0 || typeof (el as HTMLElement).animate !== "function") {
      done();
      return;
    }
    const animation = (el as HTMLElement).animate([{ opacity: from }, { opacity: to }], {
      duration: props.ms,
      easing: EASE_OUT_CUBIC,
    });
    animation.finished.then(done, done);
  };
  return (
    <Transition
      appear={props.appear ?? true}
      onEnter={(el, done) => run(el, 0, 1, done)}
      onExit={(el, done) => run(el, 1, 0, done)}
    >
      {props.children}
    </Transition>
  );
}
